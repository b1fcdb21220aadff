#include "SqliteRegistry.h"

#include "Files.h"
#include "ProcessNamedLock.h"

#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/OpenFolder.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/RollbackJournal.h>

#include <Poco/Logger.h>
#include <Poco/UTF8Encoding.h>
#include <Poco/UTF8String.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

namespace Qor::Platform {

namespace {

// Long enough for any writer of this system to finish its transaction: an operation that has not
// had its turn, or still finds the file busy, 15 s from its start fails.
constexpr std::chrono::seconds kBusyBound(15);

// Another connection holds the lock the operation needs (SQLITE_BUSY, or a read's journal in the
// middle of a writer's rollback): the operation starts again from its beginning, on a new
// connection.
struct Busy {
    std::string text;
};

// A read-only connection met a journal no writer holds, which only a connection that may write
// plays back (or a writer's, deleted as the read looked at it).
struct HotJournal {
    std::string text;
};

const char* const kMachineHiveName = "HKLM.db";

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS registry_keys ("
    " view INTEGER NOT NULL, path TEXT NOT NULL, parent TEXT NOT NULL, name TEXT NOT NULL,"
    " PRIMARY KEY (view, path));"
    "CREATE INDEX IF NOT EXISTS registry_keys_parent ON registry_keys (view, parent);"
    "CREATE TABLE IF NOT EXISTS registry_values ("
    " view INTEGER NOT NULL, path TEXT NOT NULL, folded TEXT NOT NULL, name TEXT NOT NULL,"
    " type INTEGER NOT NULL, data,"
    " PRIMARY KEY (view, path, folded));";

// The case-folded spelling of a name, used for lookups. Only UTF-8 text can be folded without
// merging names: the library folds every broken sequence to the same "?".
std::string folded(const std::string& name)
{
    Poco::UTF8Encoding utf8;
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        const int length = utf8.sequenceLength(p, static_cast<int>(end - p));
        if (length <= 0 || !Poco::UTF8Encoding::isLegal(p, length))
            throw PlatformError(Registry::InvalidName, "registry name is not UTF-8 text");
        p += length;
    }
    return Poco::UTF8::toLower(name);
}

// A key path split into its names, with the case-folded spelling used for lookups.
struct KeyPath {
    std::vector<std::string> names;
    std::vector<std::string> foldedNames;

    explicit KeyPath(const std::string& path)
    {
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find('\\', start);
            if (end == std::string::npos)
                end = path.size();
            if (end > start) {
                names.push_back(path.substr(start, end - start));
                foldedNames.push_back(folded(names.back()));
            }
            start = end + 1;
        }
    }

    std::size_t depth() const { return names.size(); }

    // The folded path of the first n names.
    std::string prefix(std::size_t n) const
    {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            if (i)
                out += '\\';
            out += foldedNames[i];
        }
        return out;
    }

    std::string key() const { return prefix(depth()); }
};

// Keys below the machine's SOFTWARE key exist once per view; all others are shared (0).
int storedView(RegistryHive hive, const KeyPath& path, std::size_t depth, RegistryView view)
{
    if (hive == RegistryHive::LocalMachine && depth >= 2 && path.foldedNames[0] == "software")
        return view == RegistryView::Bits32 ? 32 : 64;
    return 0;
}

int storedView(RegistryHive hive, const KeyPath& path, RegistryView view)
{
    return storedView(hive, path, path.depth(), view);
}

// The view in which the sub-keys of a key are stored.
int childView(RegistryHive hive, const KeyPath& path, RegistryView view)
{
    if (hive == RegistryHive::LocalMachine && path.depth() >= 1 && path.foldedNames[0] == "software")
        return view == RegistryView::Bits32 ? 32 : 64;
    return 0;
}

class Statement;

class Connection {
public:
    // Opens the hive's file. For reading, a missing file (or one without tables yet) leaves
    // the connection closed: the hive is empty.
    //
    // The machine's hive is read by every user and written by root: a write there works on a copy
    // of the hive in memory, which a fresh file beside the hive, made at the commit when the write
    // changed anything, takes whole into the hive's place. A reader then never waits for the
    // writer nor the writer for a reader (one that keeps a read open, as any user may, keeps
    // reading the file it opened), and the hive's folder takes only files its writer made
    // (`machineFolder`: the writers' turn judged it).
    Connection(RegistryHive hive, bool write, OpenFolder* machineFolder = nullptr)
        : file_(SqliteRegistry::hiveFile(hive)), folder_(write ? machineFolder : nullptr)
    {
        if (!write && !Files::exists(file_))
            return;
        if (write && folder_ == nullptr)
            Files::makeDirectories(Files::parentOf(file_), 0700);
        // A writer plays back a journal its file's last writer left in its commit before anything
        // reads the file: root's, which otherwise never writes the hive in place, here only.
        if (write)
            settleJournal(file_, folder_ != nullptr);
        const std::string target = folder_ != nullptr ? std::string(":memory:") : file_;
        const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
        db_ = openFile(target, flags);
        try {
            if (folder_ != nullptr)
                hadHive_ = copyFrom(file_);
            else if (write)
                RollbackJournal::prepareWriter(db_);
            if (write)
                exec(kSchema);
            else if (!hasTables())
                close();
            // A hive written in place carries its identity from its first write on.
            if (write && folder_ == nullptr)
                identify();
        } catch (...) {
            // No connection outlives its operation, the one that found the file busy included.
            close();
            throw;
        }
    }
    ~Connection()
    {
        if (db_ && inTransaction_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        close();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

    void exec(const char* sql) { exec(db_, sql); }

    void begin()
    {
        exec("BEGIN IMMEDIATE");
        inTransaction_ = true;
    }
    void commit()
    {
        exec("COMMIT");
        inTransaction_ = false;
        // A write of the machine's hive that changed nothing leaves it as it is.
        if (folder_ != nullptr && (!hadHive_ || sqlite3_total_changes(db_) > 0))
            replaceTheHive();
    }

    [[noreturn]] void fail() const { fail(db_); }

    // The journal beside the hive's file judged (RollbackJournal): one written for another file is
    // set aside, and logged; one that belongs there is played back here with `play`.
    static void settleJournal(const std::string& file, bool play)
    {
        // Its connections, and the registry of loggers, are not met by a fork.
        const ForkHandlers::Section section;
        const RollbackJournal::Outcome judged = RollbackJournal::settle(file);
        if (judged.state == RollbackJournal::State::SetAside)
            Poco::Logger::get("Qor::Platform::SqliteRegistry")
                .warning("The journal beside the registry " + file + " was not written for it: kept as " +
                         judged.keptAs);
        if (judged.state != RollbackJournal::State::Belongs || !play)
            return;
        sqlite3* db = openFile(file, SQLITE_OPEN_READWRITE);
        // The first read takes the file's lock, and SQLite plays the journal back under it.
        const int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            try {
                fail(db);
            } catch (...) {
                sqlite3_close(db);
                throw;
            }
        }
        sqlite3_close(db);
    }

private:
    bool hasTables();
    void close()
    {
        if (db_)
            sqlite3_close(db_);
        db_ = nullptr;
    }

    static void exec(sqlite3* db, const char* sql)
    {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(db);
    }

    [[noreturn]] static void fail(sqlite3* db)
    {
        const std::string text = sqlite3_errmsg(db);
        // As for a busy file, the operation starts again where a statement whose schema another
        // connection changed (the hive's first tables) answers that change, not the busy file
        // its reading of the new schema met.
        const int code = sqlite3_extended_errcode(db);
        if (code == SQLITE_READONLY_ROLLBACK)
            throw HotJournal{text};
        if ((code & 0xff) == SQLITE_BUSY || code == SQLITE_SCHEMA)
            throw Busy{text};
        if ((code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT)
            damaged(db, text);
        throw PlatformError(EIO, "registry: " + text);
    }

    // A hive SQLite cannot read as a database (overwritten, zero-filled, cut short) fails every
    // call until someone restores or removes it: the message names the file and says so.
    [[noreturn]] static void damaged(sqlite3* db, const std::string& text)
    {
        const char* const file = sqlite3_db_filename(db, "main");
        throw PlatformError(EIO, "registry: the hive " + std::string(file != nullptr ? file : "") + " is damaged (" +
                                     text + "): restore it from a copy, or remove it, and install again what "
                                     "wrote its values");
    }

    static sqlite3* openFile(const std::string& path, int flags)
    {
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
        if (rc != SQLITE_OK) {
            const std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            sqlite3_close(db);
            throw PlatformError(EIO, "cannot open registry " + path + ": " + text);
        }
        return db;
    }

    // The whole of one database into another: false when `from` is busy (a writer of the hive
    // in place, as older versions wrote it, is in its commit).
    static bool copy(sqlite3* from, sqlite3* to)
    {
        sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
        if (backup == nullptr)
            fail(to);
        const int step = sqlite3_backup_step(backup, -1);
        const int finish = sqlite3_backup_finish(backup);
        if ((step & 0xff) == SQLITE_BUSY || (step & 0xff) == SQLITE_LOCKED || step == SQLITE_READONLY_ROLLBACK)
            return false;
        if ((step & 0xff) == SQLITE_NOTADB || (step & 0xff) == SQLITE_CORRUPT)
            damaged(from, sqlite3_errstr(step));
        if (step != SQLITE_DONE || finish != SQLITE_OK)
            fail(to);
        return true;
    }

    // The hive as it is now, into memory; nothing when there is no hive yet. Whether there was
    // one.
    bool copyFrom(const std::string& file)
    {
        if (!Files::exists(file))
            return false;
        sqlite3* hive = openFile(file, SQLITE_OPEN_READONLY);
        bool copied = false;
        try {
            copied = copy(hive, db_);
        } catch (...) {
            sqlite3_close(hive);
            throw;
        }
        sqlite3_close(hive);
        if (!copied)
            throw Busy{"the machine's hive is in another writer's commit, or keeps its journal"};
        return true;
    }

    // SQLite's refusal (a busy file among them) answered as any statement's.
    void identify()
    {
        try {
            RollbackJournal::identify(db_);
        } catch (const PlatformError&) {
            fail();
        }
    }

    // Each file that takes the hive's place is a generation of it, marked in its header, where a
    // file SQLite writes in place shows its change counter (which every file made whole here starts
    // anew): the hive's identity (its application id, RollbackJournal::identify) and a random user
    // version for the generation, so that a journal an in-place writer left on one generation, or
    // on another machine's hive, is never taken for this one's (RollbackJournal compares the
    // file's header with the journal's image of it).
    void numberTheGeneration()
    {
        identify();
        sqlite3_stmt* read = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &read, nullptr) != SQLITE_OK)
            fail();
        const int generation = sqlite3_step(read) == SQLITE_ROW ? sqlite3_column_int(read, 0) : 0;
        sqlite3_finalize(read);
        int next = RollbackJournal::randomIdentity();
        while (next == generation)
            next = RollbackJournal::randomIdentity();
        exec(("PRAGMA user_version = " + std::to_string(next)).c_str());
    }

    // A fresh file, made by this writer alone and readable by every user as the hive is, gets
    // the hive in memory, reaches the disk and takes the hive's place; a failure leaves the hive
    // as it was and no file behind.
    void replaceTheHive()
    {
        numberTheGeneration();
        const std::string name = file_.substr(file_.rfind('/') + 1);
        const std::string freshName =
            name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
        const std::string fresh = Locations::join(Files::parentOf(file_), freshName);
        const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int error = errno;
            throw PlatformError(error, "cannot create registry " + fresh + ": " + std::strerror(error));
        }
        const int opened = ::fchmod(fd, 0644);
        const int error = errno;
        ::close(fd);
        try {
            if (opened != 0)
                throw PlatformError(error, "cannot open registry " + fresh + " to all users: " + std::strerror(error));
            sqlite3* out = openFile(fresh, SQLITE_OPEN_READWRITE);
            try {
                // No one else opens it, and it is flushed whole below: SQLite needs neither its
                // journal nor its flushes there.
                exec(out, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF");
                if (!copy(db_, out))
                    fail(out);
            } catch (...) {
                sqlite3_close(out);
                throw;
            }
            sqlite3_close(out);
            folder_->flushEntry(freshName);
            folder_->renameEntry(freshName, *folder_, name);
        } catch (...) {
            try {
                folder_->removeEntry(freshName);
            } catch (const PlatformError&) {
                // Gone already.
            }
            throw;
        }
        folder_->flush();
    }

    const std::string file_;
    OpenFolder* const folder_;
    sqlite3* db_ = nullptr;
    bool inTransaction_ = false;
    bool hadHive_ = false;
};

class Statement {
public:
    Statement(Connection& c, const char* sql) : c_(c)
    {
        if (sqlite3_prepare_v2(c.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK)
            c.fail();
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, int v)
    {
        sqlite3_bind_int(stmt_, i, v);
        return *this;
    }
    Statement& bind(int i, sqlite3_int64 v)
    {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& bind(int i, const std::string& v)
    {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }

    // True while there is a row.
    bool step()
    {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        c_.fail();
    }
    void run()
    {
        while (step()) {
        }
    }

    int columnInt(int i) const { return sqlite3_column_int(stmt_, i); }
    sqlite3_int64 columnInt64(int i) const { return sqlite3_column_int64(stmt_, i); }
    std::string columnText(int i) const
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
    }

private:
    Connection& c_;
    sqlite3_stmt* stmt_ = nullptr;
};

bool Connection::hasTables()
{
    Statement s(*this, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'registry_values'");
    return s.step() && s.columnInt(0) > 0;
}

bool keyExistsIn(Connection& c, RegistryHive hive, const KeyPath& path, RegistryView view)
{
    if (path.depth() == 0)
        return true;
    if (!c.open())
        return false;
    Statement s(c, "SELECT 1 FROM registry_keys WHERE view = ?1 AND path = ?2");
    s.bind(1, storedView(hive, path, view)).bind(2, path.key());
    return s.step();
}

void createKeyIn(Connection& c, RegistryHive hive, const KeyPath& path, RegistryView view)
{
    for (std::size_t n = 1; n <= path.depth(); ++n) {
        Statement s(c, "INSERT OR IGNORE INTO registry_keys (view, path, parent, name) "
                       "VALUES (?1, ?2, ?3, ?4)");
        s.bind(1, storedView(hive, path, n, view))
            .bind(2, path.prefix(n))
            .bind(3, path.prefix(n - 1))
            .bind(4, path.names[n - 1]);
        s.run();
    }
}

std::optional<RegistryValue> readValueIn(Connection& c, RegistryHive hive, const KeyPath& p,
                                         const std::string& name, RegistryView view)
{
    Statement s(c, "SELECT type, data FROM registry_values WHERE view = ?1 AND path = ?2 AND folded = ?3");
    s.bind(1, storedView(hive, p, view)).bind(2, p.key()).bind(3, folded(name));
    if (!s.step())
        return std::nullopt;
    if (s.columnInt(0) == static_cast<int>(RegistryValue::Type::Dword))
        return RegistryValue::dword(static_cast<std::uint32_t>(s.columnInt64(1)));
    return RegistryValue::string(s.columnText(1));
}

void writeValueIn(Connection& c, RegistryHive hive, const KeyPath& p, const std::string& name,
                  const RegistryValue& value, RegistryView view)
{
    createKeyIn(c, hive, p, view);
    // A value keeps the spelling of its name from when it was first written.
    Statement s(c, "INSERT INTO registry_values (view, path, folded, name, type, data) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                   "ON CONFLICT (view, path, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
    s.bind(1, storedView(hive, p, view))
        .bind(2, p.key())
        .bind(3, folded(name))
        .bind(4, name)
        .bind(5, static_cast<int>(value.type));
    if (value.type == RegistryValue::Type::Dword)
        s.bind(6, static_cast<sqlite3_int64>(value.number));
    else
        s.bind(6, value.text);
    s.run();
}

[[noreturn]] void keyNotFound(const std::string& path)
{
    throw PlatformError(Registry::NotFound, "registry key not found: " + path);
}

// Waits a few milliseconds with some jitter before an operation that found the file busy starts
// again. Only a connection that takes no turn makes it busy (another program's, or another
// user's on the machine's hive), and SQLite tells no one when it lets go.
void waitBeforeAgain()
{
    thread_local std::minstd_rand draw(
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const ForkHandlers::Outside outside;
    std::this_thread::sleep_for(std::chrono::microseconds(500 + draw() % 3000));
}

// The hive's turn: the operations of the hive of every thread and process of the user queue on
// it, served in the order they came, each asleep until its turn, so that none keeps losing the
// file to others that come after it (as it would trying again and again) and none meets another
// of ours on the file. The queue is the platform's process lock, one object a queue that the
// threads of the process share (its files stay open across holds); a forked child queues as a
// process of its own, behind a parent thread that holds the turn. The user's hive queues in the
// user's runtime folder; the machine's hive queues its writers in its own folder (its readers
// meet no writer: see Connection). Where no queue can be opened (no usable runtime folder,
// files of another owner), the operation goes without a turn: SQLite's locks still exclude, and
// a busy file is tried again.
class Turn {
public:
    // `queue`: the path of the queue's lock file; none for no turn.
    Turn(const std::string& queue, std::chrono::steady_clock::time_point deadline) : lock_(of(queue, own_))
    {
        if (lock_ == nullptr)
            return;
        // Every hold of the turn is one operation of the registry, which ends by itself: the wait
        // is not ended by the module's end, and a fork never waits for it.
        const ForkHandlers::Outside outside;
        bool taken = false;
        try {
            taken = lock_->lockUntil(deadline);
        } catch (const PlatformError&) {
            // Its files cannot be opened (another owner's, or not files): no turn, as above.
            lock_ = nullptr;
            return;
        }
        if (!taken)
            throw PlatformError(EIO, "registry: the hive stayed busy");
    }
    ~Turn()
    {
        if (lock_ != nullptr)
            lock_->unlock();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    bool held() const { return lock_ != nullptr; }

    // The queue of the user's hive, in the runtime folder as it names it now; none where that
    // folder is not the user's alone.
    static std::string ofTheUsersHive()
    {
        try {
            const std::string folder = Locations::runtimeDir();
            Files::usersOwnFolder(folder);
            return Locations::join(folder, "registry-HKCU.lock");
        } catch (const PlatformError&) {
            return std::string();
        }
    }

private:
    // The process's lock object for the queue; never destroyed, as a thread may queue while the
    // process ends. Past a few queues (a process whose environment names many runtime folders),
    // each operation opens a lock object of its own (`own`).
    static ProcessNamedLock* of(const std::string& path, std::unique_ptr<ProcessNamedLock>& own)
    {
        if (path.empty())
            return nullptr;
        struct Kept {
            std::mutex mutex;
            std::map<std::string, ProcessNamedLock*> byPath;
        };
        static Kept& kept = *new Kept;
        {
            // The map's mutex is never held at a fork.
            const ForkHandlers::Section section;
            std::lock_guard<std::mutex> l(kept.mutex);
            if (const auto found = kept.byPath.find(path); found != kept.byPath.end())
                return found->second;
        }
        auto fresh = std::make_unique<ProcessNamedLock>(path);
        const ForkHandlers::Section section;
        std::lock_guard<std::mutex> l(kept.mutex);
        if (const auto found = kept.byPath.find(path); found != kept.byPath.end())
            return found->second;
        if (kept.byPath.size() >= 8) {
            own = std::move(fresh);
            return own.get();
        }
        return kept.byPath.emplace(path, fresh.release()).first->second;
    }

    std::unique_ptr<ProcessNamedLock> own_;
    ProcessNamedLock* lock_;
};

// Runs one operation of the registry (its connection's open, statements and close: one
// transaction or one read) inside a fork's section, so that a child never inherits SQLite's
// record of a lock a connection of another thread holds (the child would find the file busy for
// good, read without a lock, or keep a lock it never releases). The operation first waits for
// its hive's turn, outside the section; a file that a connection without a turn holds is not
// waited for inside the section: the operation rolls back, closes and starts again from its
// beginning outside it, up to the bound.
//
// A write of the machine's hive is made in the hive's folder (see Connection), which must then be
// a folder no user but root and the writer's may change: elsewhere the write is refused, with the
// reason. The operation is given that folder, open; none for any other.
enum class Access { Read, Write };

template <typename Operation>
auto inSection(RegistryHive hive, Access access, Operation operation) -> decltype(operation(nullptr));

// A fresh file of the machine's hive that its writer left behind, killed before its rename: the
// next writer under the turn removes it, or a later writer of the same process and thread ids (a
// container's) would find its name taken.
void removeDeadWritersFiles(OpenFolder& folder, const std::string& hiveName)
{
    const std::string fresh = hiveName + ".new-";
    for (const FolderEntry& entry : folder.list()) {
        if (entry.folder || entry.name.compare(0, fresh.size(), fresh) != 0)
            continue;
        const std::string ids = entry.name.substr(fresh.size());
        const std::size_t dash = ids.find('-');
        const auto digits = [](const std::string& t) {
            return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
        };
        if (dash == std::string::npos || !digits(ids.substr(0, dash)) || !digits(ids.substr(dash + 1)))
            continue;
        try {
            folder.removeEntry(entry.name);
        } catch (const PlatformError&) {
            // Gone already; one that stays is met by its name's writer.
        }
    }
}

// A read of the hive met a journal its last writer left in its commit, which SQLite plays back
// only through a connection that may write the file. The user's own hive is settled here (its
// turn is held); root settles the machine's as its writer does, under the writers' turn. Any
// other user is told at once: root's next write plays it back.
void settleForReader(RegistryHive hive)
{
    const std::string file = SqliteRegistry::hiveFile(hive);
    if (hive == RegistryHive::CurrentUser) {
        try {
            Connection::settleJournal(file, true);
        } catch (const Busy&) {
            // Another connection has the file: the read starts again, as for a busy file.
        }
    } else if (::geteuid() == 0) {
        inSection(hive, Access::Write, [&](OpenFolder* machine) { Connection settled(hive, true, machine); });
    } else if (Files::exists(file + "-journal")) {
        throw PlatformError(EIO, "registry: the machine's hive " + file + " keeps the journal of a write cut in its "
                                 "commit, which root's next write of the hive plays back");
    }
}

template <typename Operation>
auto inSection(RegistryHive hive, Access access, Operation operation) -> decltype(operation(nullptr))
{
    const auto start = std::chrono::steady_clock::now();
    std::optional<OpenFolder> machine;
    std::string queue;
    if (hive == RegistryHive::CurrentUser) {
        queue = Turn::ofTheUsersHive();
    } else if (access == Access::Write) {
        const std::string folder = Files::parentOf(SqliteRegistry::hiveFile(hive));
        try {
            // Folders still missing on the way are made only below one judged first.
            std::string made = folder;
            while (!made.empty() && made != "/" && !Files::exists(made))
                made = Files::parentOf(made);
            machine.emplace(Files::usersOwnFolder(made));
            if (made != folder) {
                Files::makeDirectories(folder, 0755);
                machine.emplace(Files::usersOwnFolder(folder));
            }
        } catch (const PlatformError& e) {
            throw PlatformError(EACCES, std::string("registry: the machine's hive is not written in a folder that "
                                                    "others may change: ")
                                            + e.what());
        }
        queue = Locations::join(folder, "HKLM.lock");
    }
    const Turn turn(queue, start + kBusyBound);
    if (machine && turn.held())
        removeDeadWritersFiles(*machine, kMachineHiveName);
    for (;;) {
        std::string busy;
        bool hot = false;
        {
            const ForkHandlers::Section section;
            try {
                return operation(machine ? &*machine : nullptr);
            } catch (const Busy& e) {
                busy = e.text;
            } catch (const HotJournal& e) {
                busy = e.text;
                hot = true;
            }
        }
        if (hot && access == Access::Read)
            settleForReader(hive);
        if (std::chrono::steady_clock::now() - start >= kBusyBound)
            throw PlatformError(EIO, "registry: " + busy);
        waitBeforeAgain();
    }
}

// The names a query finds under an existing key: the query binds the view that viewOf gives
// as ?1 and the key as ?2.
std::vector<std::string> namesUnder(RegistryHive hive, const std::string& path, RegistryView view,
                                    int (*viewOf)(RegistryHive, const KeyPath&, RegistryView),
                                    const char* sql)
{
    KeyPath p(path);
    return inSection(hive, Access::Read, [&](OpenFolder*) {
        Connection c(hive, false);
        if (!keyExistsIn(c, hive, p, view))
            keyNotFound(path);
        std::vector<std::string> out;
        if (!c.open())
            return out;
        Statement s(c, sql);
        s.bind(1, viewOf(hive, p, view)).bind(2, p.key());
        while (s.step())
            out.push_back(s.columnText(0));
        return out;
    });
}

} // namespace

std::string SqliteRegistry::hiveFile(RegistryHive hive)
{
    if (hive == RegistryHive::LocalMachine)
        return Locations::machinePath("/var/lib/keyhub/registry/" + std::string(kMachineHiveName));
    return Locations::join(Locations::userConfigDir(), "keyhub/registry/HKCU.db");
}

bool SqliteRegistry::keyExists(RegistryHive hive, const std::string& path, RegistryView view) const
{
    KeyPath p(path);
    if (p.depth() == 0)
        return true;
    return inSection(hive, Access::Read, [&](OpenFolder*) {
        Connection c(hive, false);
        return keyExistsIn(c, hive, p, view);
    });
}

void SqliteRegistry::createKey(RegistryHive hive, const std::string& path, RegistryView view)
{
    KeyPath p(path);
    inSection(hive, Access::Write, [&](OpenFolder* machine) {
        Connection c(hive, true, machine);
        c.begin();
        createKeyIn(c, hive, p, view);
        c.commit();
    });
}

std::optional<RegistryValue> SqliteRegistry::getValue(RegistryHive hive, const std::string& path,
                                                      const std::string& name, RegistryView view) const
{
    KeyPath p(path);
    return inSection(hive, Access::Read, [&](OpenFolder*) -> std::optional<RegistryValue> {
        Connection c(hive, false);
        if (!c.open())
            return std::nullopt;
        return readValueIn(c, hive, p, name, view);
    });
}

void SqliteRegistry::setValue(RegistryHive hive, const std::string& path, const std::string& name,
                              const RegistryValue& value, RegistryView view)
{
    KeyPath p(path);
    inSection(hive, Access::Write, [&](OpenFolder* machine) {
        Connection c(hive, true, machine);
        c.begin();
        writeValueIn(c, hive, p, name, value, view);
        c.commit();
    });
}

void SqliteRegistry::updateValue(RegistryHive hive, const std::string& path, const std::string& name,
                                 const ValueChange& change, RegistryView view)
{
    KeyPath p(path);
    inSection(hive, Access::Write, [&](OpenFolder* machine) {
        Connection c(hive, true, machine);
        // An immediate transaction holds the write lock from the read on: no writer comes between.
        c.begin();
        if (std::optional<RegistryValue> changed = change(readValueIn(c, hive, p, name, view)))
            writeValueIn(c, hive, p, name, *changed, view);
        c.commit();
    });
}

void SqliteRegistry::deleteValue(RegistryHive hive, const std::string& path, const std::string& name,
                                 RegistryView view)
{
    KeyPath p(path);
    const bool deleted = inSection(hive, Access::Write, [&](OpenFolder* machine) {
        if (!Files::exists(hiveFile(hive)))
            return false;
        Connection c(hive, true, machine);
        c.begin();
        Statement s(c, "DELETE FROM registry_values WHERE view = ?1 AND path = ?2 AND folded = ?3");
        s.bind(1, storedView(hive, p, view)).bind(2, p.key()).bind(3, folded(name));
        s.run();
        const bool found = sqlite3_changes(c.handle()) > 0;
        c.commit();
        return found;
    });
    if (!deleted)
        throw PlatformError(NotFound, "registry value not found: " + path + " \"" + name + "\"");
}

void SqliteRegistry::deleteKey(RegistryHive hive, const std::string& path, RegistryView view)
{
    KeyPath p(path);
    if (p.depth() == 0)
        throw PlatformError(KeyHasSubKeys, "the root of a hive cannot be deleted");
    inSection(hive, Access::Write, [&](OpenFolder* machine) {
        if (!Files::exists(hiveFile(hive)))
            keyNotFound(path);
        Connection c(hive, true, machine);
        c.begin();
        if (!keyExistsIn(c, hive, p, view))
            keyNotFound(path);
        const int stored = storedView(hive, p, view);
        {
            // A key both views share has sub-keys in either view.
            Statement s(c, stored == 0
                               ? "SELECT 1 FROM registry_keys WHERE parent = ?2 LIMIT 1"
                               : "SELECT 1 FROM registry_keys WHERE view = ?1 AND parent = ?2 LIMIT 1");
            s.bind(1, childView(hive, p, view)).bind(2, p.key());
            if (s.step())
                throw PlatformError(KeyHasSubKeys, "registry key has sub-keys: " + path);
        }
        Statement values(c, "DELETE FROM registry_values WHERE view = ?1 AND path = ?2");
        values.bind(1, stored).bind(2, p.key()).run();
        Statement key(c, "DELETE FROM registry_keys WHERE view = ?1 AND path = ?2");
        key.bind(1, stored).bind(2, p.key()).run();
        c.commit();
    });
}

std::vector<std::string> SqliteRegistry::subKeys(RegistryHive hive, const std::string& path,
                                                 RegistryView view) const
{
    return namesUnder(hive, path, view, childView,
                      "SELECT name FROM registry_keys WHERE view = ?1 AND parent = ?2 ORDER BY path");
}

std::vector<std::string> SqliteRegistry::valueNames(RegistryHive hive, const std::string& path,
                                                    RegistryView view) const
{
    return namesUnder(hive, path, view, storedView,
                      "SELECT name FROM registry_values WHERE view = ?1 AND path = ?2 ORDER BY folded");
}

} // namespace Qor::Platform
