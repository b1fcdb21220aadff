#include <Qor/Platform/RollbackJournal.h>

#include <CutCommit.h>
#include <TestEnvironment.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

using namespace Qor::Platform;

namespace {

void run(sqlite3* db, const char* sql)
{
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sql << ": " << sqlite3_errmsg(db);
}

// A database of a few pages, with one row to change.
std::string aDatabase(const std::string& name)
{
    const std::string path = Qor::Test::freshFolder(name) + "/db.db";
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    run(db, "CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)"
            " INSERT INTO t SELECT 'k' || i, printf('%.300c', 'a') FROM n;");
    sqlite3_close(db);
    return path;
}

const char* const kChange = "UPDATE t SET v = replace(v, 'a', 'b')";

// A database whose writer was cut in its commit (kChange), and a copy of it one commit older.
struct Crashed {
    std::string path;
    std::string older;
    Qor::Test::CutCommit cut;
};

Crashed aCrashedDatabase(const std::string& name)
{
    Crashed crashed;
    crashed.path = aDatabase(name);
    crashed.older = Qor::Test::readFile(crashed.path);
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open(crashed.path.c_str(), &db));
    run(db, "UPDATE t SET v = 'depois' WHERE k = 'k1'");
    sqlite3_close(db);
    crashed.cut = Qor::Test::cutInItsCommit(crashed.path, kChange);
    return crashed;
}

} // namespace

// The journal of a writer that still holds the file is its own: never judged, never moved.
TEST(RollbackJournal, AWritersOwnJournalIsLeftToIt)
{
    const std::string path = aDatabase("diario-vivo");
    sqlite3* writer = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &writer));
    run(writer, "PRAGMA cache_size = 1; BEGIN IMMEDIATE");
    run(writer, kChange);
    const std::string journal = Qor::Test::readFile(path + "-journal");
    EXPECT_EQ(RollbackJournal::State::None, RollbackJournal::settle(path).state);
    EXPECT_EQ(journal, Qor::Test::readFile(path + "-journal"));
    EXPECT_FALSE(std::filesystem::exists(path + "-journal.bak"));
    run(writer, "COMMIT");
    sqlite3_close(writer);
}

// Journals no file at the name was written for (a file missing, empty, or another file) are kept
// aside, each under the next free name; one written for the file stays for SQLite to play.
TEST(RollbackJournal, JournalsNotWrittenForTheFileAreKeptUnderTheNextFreeName)
{
    const auto [path, older, cut] = aCrashedDatabase("diarios-alheios");

    const struct {
        const char* name;
        std::optional<std::string> file;
        RollbackJournal::State state;
        const char* keptAs;
    } cases[] = {
        {"the file it was written for", cut.file, RollbackJournal::State::Belongs, nullptr},
        {"an older copy of it", older, RollbackJournal::State::SetAside, "-journal.bak"},
        {"an empty file", std::string(), RollbackJournal::State::SetAside, "-journal.2.bak"},
        {"no file", std::nullopt, RollbackJournal::State::SetAside, "-journal.3.bak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        if (c.file)
            Qor::Test::writeFile(path, *c.file);
        Qor::Test::writeFile(path + "-journal", cut.journal);
        const RollbackJournal::Outcome judged = RollbackJournal::settle(path);
        EXPECT_EQ(c.state, judged.state);
        if (c.keptAs) {
            EXPECT_EQ(path + c.keptAs, judged.keptAs);
            EXPECT_EQ(cut.journal, Qor::Test::readFile(path + c.keptAs));
            EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
        } else {
            EXPECT_EQ(cut.journal, Qor::Test::readFile(path + "-journal"));
        }
    }
}

// A journal that names no page size (older versions of SQLite wrote none, or its header was
// damaged there) is still played, at the database's own page size: judged as any other, kept
// aside beside an older copy and left to SQLite beside the crashed file.
TEST(RollbackJournal, AJournalThatNamesNoPageSizeIsJudgedAtTheDatabasesOwn)
{
    auto [path, older, cut] = aCrashedDatabase("diario-sem-pagina");
    cut.journal.replace(24, 4, 4, '\0');

    EXPECT_TRUE(RollbackJournal::writtenFor(cut.journal, cut.file.substr(0, 4096)));
    EXPECT_FALSE(RollbackJournal::writtenFor(cut.journal, older.substr(0, 4096)));
    EXPECT_FALSE(RollbackJournal::writtenFor(cut.journal, std::string(4096, 'x')));
}

// A writer cut in a large commit before it journalled the first page (SQLite's own order, where
// pages leave its cache before the commit) left a journal that shows nothing of the file it was
// written for: kept aside beside the crashed file as beside an older copy with the same page
// count, never played into either.
TEST(RollbackJournal, AJournalWithoutTheFirstPagesImageIsNotPlayed)
{
    const Crashed crashed = aCrashedDatabase("diario-sem-primeira");
    const std::string& path = crashed.path;
    const std::string& older = crashed.older;
    const Qor::Test::CutCommit cut = Qor::Test::cutInItsCommit(path, kChange, false);
    EXPECT_EQ(older.substr(28, 4), cut.file.substr(28, 4)) << "the page count";

    for (const auto& [name, file] : {std::pair{"an older copy of it", older}, std::pair{"the crashed file", cut.file}}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(path + "-journal.bak");
        Qor::Test::writeFile(path, file);
        Qor::Test::writeFile(path + "-journal", cut.journal);
        EXPECT_EQ(RollbackJournal::State::SetAside, RollbackJournal::settle(path).state);
        EXPECT_EQ(file, Qor::Test::readFile(path));
        EXPECT_EQ(cut.journal, Qor::Test::readFile(path + "-journal.bak"));
    }
}

// Databases made alike have headers that agree byte for byte; each identity tells them apart, so
// that one's journal is kept aside beside the other, and still played into its own. A writer made
// ready leaves the file as it was until its commit, so that its journal, cut anywhere, carries
// the first page's image.
TEST(RollbackJournal, DatabasesMadeAlikeAreToldApartByTheirIdentity)
{
    const std::string a = aDatabase("identidade-a");
    const std::string b = aDatabase("identidade-b");
    ASSERT_EQ(Qor::Test::readFile(a).substr(0, 100), Qor::Test::readFile(b).substr(0, 100));
    for (const std::string& path : {a, b}) {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
        RollbackJournal::identify(db);
        const std::string identified = Qor::Test::readFile(path);
        RollbackJournal::identify(db);
        EXPECT_EQ(identified, Qor::Test::readFile(path)) << "an identity is given once";
        sqlite3_close(db);
    }
    const std::string otherStore = Qor::Test::readFile(b);
    const Qor::Test::CutCommit cut = Qor::Test::cutInItsCommit(a, kChange);

    Qor::Test::writeFile(a, otherStore);
    Qor::Test::writeFile(a + "-journal", cut.journal);
    EXPECT_EQ(RollbackJournal::State::SetAside, RollbackJournal::settle(a).state);
    EXPECT_EQ(otherStore, Qor::Test::readFile(a));
    Qor::Test::putCutCommit(a, cut);
    EXPECT_EQ(RollbackJournal::State::Belongs, RollbackJournal::settle(a).state);

    sqlite3* writer = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(b.c_str(), &writer));
    RollbackJournal::prepareWriter(writer);
    run(writer, "PRAGMA cache_size = 1; BEGIN IMMEDIATE");
    run(writer, kChange);
    EXPECT_EQ(otherStore, Qor::Test::readFile(b));
    run(writer, "COMMIT");
    sqlite3_close(writer);
}
