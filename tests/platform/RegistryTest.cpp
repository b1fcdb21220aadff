#include <Qor/Platform/Locations.h>
#include <Qor/Platform/NamedLock.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/Registry.h>

#include <ChildProcess.h>
#include <CutCommit.h>
#include <LogCapture.h>
#include <Poll.h>
#include <Raised.h>
#include <ScopedEnv.h>
#include <TestEnvironment.h>

#include <Poco/AutoPtr.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

using namespace Qor::Platform;

namespace {

constexpr RegistryHive HKLM = RegistryHive::LocalMachine;
constexpr RegistryHive HKCU = RegistryHive::CurrentUser;

// The code of the PlatformError the call throws, or -1 when it throws nothing.
int errorCode(const std::function<void()>& call)
{
    return Qor::Test::codeOf<PlatformError>(call);
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts with empty hives.
        std::filesystem::remove_all(Qor::Test::TestEnvironment::current().sysroot() + "/var");
        std::filesystem::remove_all(Qor::Test::TestEnvironment::current().home() + "/.config/keyhub");
    }
    Registry& reg = *Registry::system();
};

} // namespace

TEST_F(RegistryTest, MissingKeysAndValues)
{
    struct Case {
        const char* what;
        std::function<void()> call;
        int code;
    };
    reg.setString(HKLM, "SOFTWARE\\Present", "v", "x");
    const Case cases[] = {
        {"delete value of a missing key", [&] { reg.deleteValue(HKCU, "Nope", "v"); }, Registry::NotFound},
        {"delete missing value", [&] { reg.deleteValue(HKLM, "SOFTWARE\\Present", "w"); }, Registry::NotFound},
        {"delete missing key", [&] { reg.deleteKey(HKLM, "SOFTWARE\\Absent"); }, Registry::NotFound},
        {"enumerate missing key", [&] { reg.subKeys(HKLM, "SOFTWARE\\Absent"); }, Registry::NotFound},
        {"values of missing key", [&] { reg.valueNames(HKCU, "Absent"); }, Registry::NotFound},
        {"delete a hive's root", [&] { reg.deleteKey(HKLM, "\\"); }, Registry::KeyHasSubKeys},
        {"string read as DWORD", [&] { reg.getDword(HKLM, "SOFTWARE\\Present", "v"); }, Registry::WrongType},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, errorCode(c.call)) << c.what;

    EXPECT_FALSE(reg.keyExists(HKCU, "Nope"));
    EXPECT_FALSE(reg.getString(HKCU, "Nope", "v"));
    EXPECT_FALSE(reg.getString(HKLM, "SOFTWARE\\Present", "w"));
    EXPECT_FALSE(reg.getDword(HKLM, "SOFTWARE\\Absent", "v"));
    EXPECT_TRUE(reg.keyExists(HKLM, ""));
}

TEST_F(RegistryTest, ValuesKeepTypeAndEmptiness)
{
    const std::string key = "SOFTWARE\\\\Velmora\\\\Velmora PSC";
    reg.setString(HKLM, key, "Home", "/opt/keyhub");
    reg.setString(HKLM, key, "", "default text");
    reg.setString(HKLM, key, "Empty", "");
    reg.setDword(HKLM, key, "Count", 0xFFFFFFFFu);

    // Doubled separators, other letter case: the same key and values.
    const std::string other = "software\\velmora\\VELMORA psc\\";
    EXPECT_EQ("/opt/keyhub", reg.getString(HKLM, other, "HOME"));
    EXPECT_EQ("default text", reg.getString(HKLM, other, ""));
    ASSERT_TRUE(reg.getString(HKLM, other, "empty").has_value());
    EXPECT_EQ("", *reg.getString(HKLM, other, "empty"));
    EXPECT_EQ(0xFFFFFFFFu, reg.getDword(HKLM, other, "count"));

    reg.setDword(HKLM, other, "home", 7); // replaces the value, keeps its first spelling
    EXPECT_EQ(RegistryValue::dword(7), reg.getValue(HKLM, key, "Home"));
    EXPECT_EQ((std::vector<std::string>{"", "Count", "Empty", "Home"}), reg.valueNames(HKLM, key));

    reg.deleteValue(HKLM, key, "HOME");
    EXPECT_FALSE(reg.getValue(HKLM, key, "Home"));
    EXPECT_TRUE(std::filesystem::exists(Qor::Test::TestEnvironment::current().sysroot() +
                                        "/var/lib/keyhub/registry/HKLM.db"));
}

TEST_F(RegistryTest, ViewsSeparateOnlyTheMachineSoftwareKey)
{
    struct Case {
        RegistryHive hive;
        const char* key;
        bool separate; // whether the 32-bit view has keys of its own there
    };
    const Case cases[] = {
        {HKLM, "SOFTWARE\\Maker\\Product", true},
        {HKLM, "SYSTEM\\CurrentControlSet\\Control", false},
        {HKCU, "Software\\Maker\\Product", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        reg.setString(c.hive, c.key, "v", "64", RegistryView::Bits64);
        EXPECT_EQ("64", reg.getString(c.hive, c.key, "v", RegistryView::Default));
        EXPECT_EQ(c.separate, !reg.keyExists(c.hive, c.key, RegistryView::Bits32));
        reg.setString(c.hive, c.key, "v", "32", RegistryView::Bits32);
        EXPECT_EQ(c.separate ? "64" : "32", reg.getString(c.hive, c.key, "v", RegistryView::Bits64));
        EXPECT_EQ("32", reg.getString(c.hive, c.key, "v", RegistryView::Bits32));
    }
    // The hives are apart.
    EXPECT_FALSE(reg.keyExists(HKCU, "SYSTEM\\CurrentControlSet"));
}

TEST_F(RegistryTest, EnumerationAndKeyDeletion)
{
    reg.createKey(HKCU, "Software\\Maker\\beta\\deep");
    reg.createKey(HKCU, "Software\\Maker\\Alpha");
    reg.setString(HKCU, "Software\\Maker\\Gamma", "v", "x");
    reg.createKey(HKCU, "SOFTWARE\\MAKER\\ALPHA"); // exists already: keeps its spelling

    EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "Gamma"}), reg.subKeys(HKCU, "software\\maker"));
    EXPECT_EQ(std::vector<std::string>{"Software"}, reg.subKeys(HKCU, ""));
    EXPECT_TRUE(reg.subKeys(HKCU, "Software\\Maker\\Alpha").empty());

    EXPECT_EQ(Registry::KeyHasSubKeys, errorCode([&] { reg.deleteKey(HKCU, "Software\\Maker\\Beta"); }));
    EXPECT_TRUE(reg.keyExists(HKCU, "Software\\Maker\\beta\\deep"));
    reg.deleteKey(HKCU, "Software\\Maker\\Beta\\Deep");
    reg.deleteKey(HKCU, "Software\\Maker\\Beta");
    reg.deleteKey(HKCU, "Software\\Maker\\Gamma"); // its values go with it
    EXPECT_FALSE(reg.getString(HKCU, "Software\\Maker\\Gamma", "v"));
    EXPECT_EQ(std::vector<std::string>{"Alpha"}, reg.subKeys(HKCU, "Software\\Maker"));

    // Sub-keys of the machine's SOFTWARE key are listed per view.
    reg.createKey(HKLM, "SOFTWARE\\Only32", RegistryView::Bits32);
    reg.createKey(HKLM, "SOFTWARE\\Only64", RegistryView::Bits64);
    EXPECT_EQ(std::vector<std::string>{"Only32"}, reg.subKeys(HKLM, "SOFTWARE", RegistryView::Bits32));
    EXPECT_EQ(std::vector<std::string>{"Only64"}, reg.subKeys(HKLM, "SOFTWARE"));

    // The SOFTWARE key itself is shared: it keeps its place while either view has sub-keys.
    reg.deleteKey(HKLM, "SOFTWARE\\Only64", RegistryView::Bits64);
    EXPECT_EQ(Registry::KeyHasSubKeys,
              errorCode([&] { reg.deleteKey(HKLM, "SOFTWARE", RegistryView::Bits64); }));
    EXPECT_TRUE(reg.keyExists(HKLM, "SOFTWARE\\Only32", RegistryView::Bits32));
    EXPECT_EQ(std::vector<std::string>{"SOFTWARE"}, reg.subKeys(HKLM, ""));
}

TEST_F(RegistryTest, NamesThatAreNotUtf8AreRefused)
{
    // Folded for comparison, broken sequences would all become one "?" and collide.
    reg.setString(HKCU, "Software\\a?", "v?", "question mark");
    for (const char* name : {"a\xff", "a\xfe", "a\xc3", "a\xc0\xaf", "a\xed\xa0\x80"}) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_EQ(Registry::InvalidName,
                  errorCode([&] { reg.setString(HKCU, std::string("Software\\") + name, "v", "x"); }));
        EXPECT_EQ(Registry::InvalidName,
                  errorCode([&] { reg.setString(HKCU, "Software\\a?", name, "x"); }));
        EXPECT_EQ(Registry::InvalidName, errorCode([&] { reg.keyExists(HKCU, std::string("Software\\") + name); }));
    }
    EXPECT_EQ("question mark", reg.getString(HKCU, "Software\\a?", "v?"));
    EXPECT_EQ(std::vector<std::string>{"v?"}, reg.valueNames(HKCU, "Software\\a?"));
    // Text outside ASCII is fine, and still compares without regard to case.
    reg.setString(HKCU, "Software\\Ação", "Opção", "sim");
    EXPECT_EQ("sim", reg.getString(HKCU, "SOFTWARE\\AÇÃO", "OPÇÃO"));
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing)
{
    constexpr int kThreads = 8;
    constexpr int kValues = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            Registry& r = *Registry::system();
            for (int i = 0; i < kValues; ++i)
                r.setDword(HKCU, "Software\\Load\\T" + std::to_string(t), "v" + std::to_string(i),
                           static_cast<std::uint32_t>(t * 1000 + i));
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(static_cast<std::size_t>(kThreads), reg.subKeys(HKCU, "Software\\Load").size());
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(static_cast<std::size_t>(kValues),
                  reg.valueNames(HKCU, "Software\\Load\\T" + std::to_string(t)).size());
    EXPECT_EQ(7039u, reg.getDword(HKCU, "Software\\Load\\T7", "v39"));

    // Other processes writing the same hive at the same time.
    constexpr int kProcesses = 4;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                for (int i = 0; i < kValues; ++i)
                    Registry::system()->setDword(HKCU, "Software\\Load\\P" + std::to_string(p),
                                                 "v" + std::to_string(i), static_cast<std::uint32_t>(i));
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p)
        EXPECT_EQ(static_cast<std::size_t>(kValues),
                  reg.valueNames(HKCU, "Software\\Load\\P" + std::to_string(p)).size());
}

TEST_F(RegistryTest, UpdatesOfOneValueFromManyWritersAllLand)
{
    // Each writer appends its own entries to one list; a read and a write in two steps would
    // let one writer's list overwrite another's.
    constexpr int kThreads = 4;
    constexpr int kEntries = 10;
    const auto append = [](const std::string& entry) {
        Registry::system()->updateValue(HKLM, "SYSTEM\\Env", "Path", [&](const std::optional<RegistryValue>& v) {
            return RegistryValue::string((v ? v->text + ";" : std::string()) + entry);
        });
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &append] {
            for (int i = 0; i < kEntries; ++i)
                append(std::to_string(t) + "-" + std::to_string(i));
        });
    for (std::thread& th : threads)
        th.join();
    const std::string list = *reg.getString(HKLM, "SYSTEM\\Env", "Path");
    EXPECT_EQ(static_cast<long>(kThreads * kEntries - 1), std::count(list.begin(), list.end(), ';'));

    // Answering nothing leaves the value, and a missing one stays missing.
    reg.updateValue(HKLM, "SYSTEM\\Env", "Path", [](const std::optional<RegistryValue>&) { return std::nullopt; });
    EXPECT_EQ(list, reg.getString(HKLM, "SYSTEM\\Env", "Path"));
    reg.updateValue(HKLM, "SYSTEM\\Env", "Other", [](const std::optional<RegistryValue>& v) {
        EXPECT_FALSE(v);
        return std::nullopt;
    });
    EXPECT_FALSE(reg.getValue(HKLM, "SYSTEM\\Env", "Other"));
}

// The machine's hive is read by every user and written by root. A reader that keeps a read open on
// it (any user may, for as long as it likes) holds up no write and goes on reading the hive as it
// opened it; the write puts in its place a whole new file, readable by all whatever the writer's
// umask, and leaves in the folder nothing but the hive and its writers' queue. A folder that
// others may change gets no write.
TEST_F(RegistryTest, AReaderThatKeepsTheMachinesHiveOpenHoldsUpNoWrite)
{
    const std::string folder = Qor::Test::TestEnvironment::current().sysroot() + "/var/lib/keyhub/registry";
    const std::string hive = folder + "/HKLM.db";
    reg.setDword(HKLM, "SOFTWARE\\Shared", "v", 1);

    sqlite3* reader = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(hive.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr));
    const auto readsNow = [reader] {
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(reader, "SELECT data FROM registry_values WHERE name = 'v'", -1, &s,
                                                nullptr));
        const int v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
        sqlite3_finalize(s);
        return v;
    };
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr));
    EXPECT_EQ(1, readsNow());

    const mode_t umask = ::umask(077);
    EXPECT_EQ(-1, errorCode([&] { reg.setDword(HKLM, "SOFTWARE\\Shared", "v", 2); }));
    ::umask(umask);
    EXPECT_EQ(1, readsNow());
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr));
    sqlite3_close(reader);
    EXPECT_EQ(2u, reg.getDword(HKLM, "SOFTWARE\\Shared", "v"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(hive.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name == "HKLM.db" || name.rfind("HKLM.lock", 0) == 0 || name.rfind("HKLM.queue", 0) == 0) << name;
    }

    ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
    EXPECT_EQ(EACCES, errorCode([&] { reg.setDword(HKLM, "SOFTWARE\\Shared", "v", 3); }));
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
    EXPECT_EQ(2u, reg.getDword(HKLM, "SOFTWARE\\Shared", "v"));
    // Nor is a folder made there: the first write, in a machine whose folders others may change.
    std::filesystem::remove_all(folder);
    const std::string above = Qor::Test::TestEnvironment::current().sysroot() + "/var/lib/keyhub";
    ASSERT_EQ(0, ::chmod(above.c_str(), 0777));
    EXPECT_EQ(EACCES, errorCode([&] { reg.setDword(HKLM, "SOFTWARE\\Shared", "v", 4); }));
    EXPECT_FALSE(std::filesystem::exists(folder));
    ASSERT_EQ(0, ::chmod(above.c_str(), 0755));

    // The machine's root as the environment may spell it: with a doubled slash it is the same
    // folder; a relative one is refused, and nothing is made under the current folder.
    const std::string root = Qor::Test::TestEnvironment::current().sysroot();
    const struct {
        std::string spelling;
        int error;
    } roots[] = {{"/" + root, -1}, {root + "//", -1}, {"relativo", EACCES}, {"./relativo", EACCES}};
    const std::string here = Qor::Test::TestEnvironment::current().tmp();
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(here);
    for (const auto& r : roots) {
        SCOPED_TRACE(r.spelling);
        const Qor::Test::ScopedEnv spelt("KEYHUB_SYSROOT", r.spelling);
        const int error = errorCode([&] { reg.setDword(HKLM, "SOFTWARE\\Shared", "v", 5); });
        EXPECT_EQ(r.error, error);
    }
    std::filesystem::current_path(before);
    EXPECT_FALSE(std::filesystem::exists(here + "/relativo"));
    EXPECT_EQ(5u, reg.getDword(HKLM, "SOFTWARE\\Shared", "v"));
}

// Children forked while threads of the parent write and read the registry: none of their
// connections is open at a fork, so a child's own connection finds no lock of theirs recorded
// as its process's (a write busy for good, a read without its lock, a lock never released).
TEST_F(RegistryTest, ChildrenForkedWhileThreadsUseTheRegistryWriteAndReadTheirOwn)
{
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            Registry& r = *Registry::system();
            const std::string key = "Software\\Busy\\T" + std::to_string(t);
            for (std::uint32_t i = 0; !stop; ++i) {
                bool readBack = false;
                if (errorCode([&] {
                        r.setDword(HKCU, key, "v", i);
                        readBack = r.getDword(HKCU, key, "v") == i;
                    }) != -1 ||
                    !readBack)
                    ++failures;
            }
        });
    const auto ownValue = [](int i) {
        Registry& r = *Registry::system();
        const std::string key = "Software\\Forked\\C" + std::to_string(i);
        r.setDword(HKCU, key, "v", static_cast<std::uint32_t>(i));
        return r.getDword(HKCU, key, "v") == static_cast<std::uint32_t>(i) ? 0 : 1;
    };
    // Each child within the run's limit only: one whose call waits for good (no code) fails the
    // test rather than hanging it.
    for (int i = 0; i < 50 && !HasFailure(); ++i) {
        const int child = Qor::Test::startChildProcess([&ownValue, i] { return ownValue(i); });
        EXPECT_EQ(std::optional<int>(0), Qor::Test::waitForChildProcess(child, Qor::Test::timeLeft())) << "child " << i;
    }
    stop = true;
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
}

// Another process holds the hive's lock while a thread's write waits for it: the wait holds no
// fork, so a child forked meanwhile runs and ends; the write lands once the lock is released.
TEST_F(RegistryTest, AWriteWaitingForAnotherProcessHoldsNoFork)
{
    reg.setDword(HKCU, "Software\\Held", "v", 0); // the file and its tables
    const std::string file = Qor::Test::TestEnvironment::current().home() + "/.config/keyhub/registry/HKCU.db";
    int taken[2];
    int release[2];
    ASSERT_EQ(0, pipe(taken));
    ASSERT_EQ(0, pipe(release));
    const int holder = Qor::Test::startChildProcess([&] {
        sqlite3* db = nullptr;
        char c = 1;
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK ||
            write(taken[1], &c, 1) != 1)
            return 1;
        // Until the test says so, or is gone.
        close(release[1]);
        const bool told = read(release[0], &c, 1) == 1;
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return told ? 0 : 1;
    });
    close(taken[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(1, read(taken[0], &c, 1)) << "the other process took no lock";
    close(taken[0]);

    std::atomic<int> writer{0};
    std::atomic<bool> written{false};
    std::atomic<int> code{0};
    std::thread writing([&] {
        writer = static_cast<int>(syscall(SYS_gettid));
        code = errorCode([&] { Registry::system()->setDword(HKCU, "Software\\Held", "v", 1); });
        written = true;
    });
    // Between its tries the write sleeps: it waits for the lock.
    EXPECT_TRUE(Qor::Test::pollUntil(
        [&] { return writer != 0 && Qor::Test::sleepsInTimedSleep(getpid(), writer); }));
    const int child = Qor::Test::startChildProcess([] {
        Registry& r = *Registry::system();
        r.setDword(HKLM, "SOFTWARE\\Forked", "v", 7); // the other hive is free
        return r.getDword(HKLM, "SOFTWARE\\Forked", "v") == 7u ? 0 : 1;
    });
    EXPECT_EQ(std::optional<int>(0), Qor::Test::waitForChildProcess(child, Qor::Test::timeLeft()));
    EXPECT_FALSE(written) << "the write went on while the lock was held";

    EXPECT_EQ(1, write(release[1], &c, 1));
    close(release[1]);
    EXPECT_EQ(std::optional<int>(0), Qor::Test::waitForChildProcess(holder, Qor::Test::timeLeft()));
    writing.join();
    EXPECT_EQ(-1, code.load());
    EXPECT_EQ(1u, reg.getDword(HKCU, "Software\\Held", "v"));
}

// The calls of a hive take their turn: while the hive's turn is held, a call of a thread or of
// another process sleeps in the queue (it does not try the file again and again, losing it to
// whoever comes after it), and the calls are served in the order they came. The other hive's
// calls do not wait for it.
TEST_F(RegistryTest, CallsOfAHiveTakeTheirTurnInTheOrderTheyCame)
{
    const auto turn = NamedLock::openForProcess("registry-HKCU");
    turn->lock();
    const auto append = [](const std::string& who) {
        Registry::system()->updateValue(HKCU, "Software\\Turn", "order", [&](const std::optional<RegistryValue>& v) {
            return RegistryValue::string((v ? v->text + " " : std::string()) + who);
        });
    };
    // T: a thread of this process, P: another process; each comes once the one before it sleeps
    // in the queue.
    const std::string kinds = "TPPTTP";
    std::vector<std::thread> threads;
    std::vector<int> children;
    std::array<std::atomic<int>, 6> tids{};
    std::string expected;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const std::string who = std::to_string(i);
        expected += (i ? " " : "") + who;
        if (kinds[i] == 'P') {
            children.push_back(Qor::Test::startChildProcess([&append, who] {
                append(who);
                return 0;
            }));
            EXPECT_TRUE(Qor::Test::pollUntil([&] { return Qor::Test::sleepsInPoll(children.back()); })) << who;
            continue;
        }
        std::atomic<int>& tid = tids.at(i);
        threads.emplace_back([&append, &tid, who] {
            tid = static_cast<int>(syscall(SYS_gettid));
            append(who);
        });
        EXPECT_TRUE(Qor::Test::pollUntil([&] { return tid != 0 && Qor::Test::sleepsInPoll(getpid(), tid); })) << who;
    }
    reg.setDword(HKLM, "SOFTWARE\\Free", "v", 1);

    turn->unlock();
    for (std::thread& t : threads)
        t.join();
    for (const int child : children)
        EXPECT_EQ(std::optional<int>(0), Qor::Test::waitForChildProcess(child, Qor::Test::timeLeft()));
    EXPECT_EQ(expected, reg.getString(HKCU, "Software\\Turn", "order"));
}

// A hive whose queue cannot be opened (its lock file's name taken by a folder, as by files of
// another owner) is still read and written, without a turn: by a process that opens the queue
// anew (a forked child opens its own).
TEST_F(RegistryTest, AHiveWhoseQueueCannotBeOpenedIsStillUsed)
{
    const std::string lock = Locations::join(Locations::runtimeDir(), "registry-HKCU.lock");
    std::filesystem::remove(lock);
    std::filesystem::create_directory(lock);
    const int child = Qor::Test::startChildProcess([] {
        Registry& r = *Registry::system();
        r.setDword(HKCU, "Software\\NoTurn", "v", 3);
        return r.getDword(HKCU, "Software\\NoTurn", "v") == 3u ? 0 : 1;
    });
    EXPECT_EQ(std::optional<int>(0), Qor::Test::waitForChildProcess(child, Qor::Test::timeLeft()));
    std::filesystem::remove(lock);
}

// The runtime folder comes from the environment, which a user who starts a program of root's may
// give it: a folder another user owns, one writable by all that is not sticky, or one reached
// through such a folder, gets no file of the registry's queue (nor does a sticky one all may
// write, where another may have put the queue's names first); the hive is still read and
// written, without a turn. A folder of this user's alone has the queue, inside a sticky folder
// (as /tmp) too.
TEST_F(RegistryTest, NoQueueIsOpenedInARuntimeFolderAnotherUserMayChange)
{
    const std::string base = Qor::Test::TestEnvironment::current().tmp() + "/runtimes";
    const struct {
        const char* name;
        const char* folder;
        unsigned mode;
        unsigned owner;
        bool queued;
    } cases[] = {
        {"this user's own folder", "/own", 0700, 0, true},
        {"another user's folder", "/theirs", 0700, 65534, false},
        {"a folder all may write", "/open", 0777, 0, false},
        {"inside a folder all may write", "/open/inside", 0700, 0, false},
        {"a sticky folder all may write", "/sticky", 01777, 0, false},
        {"this user's folder inside a sticky one", "/sticky/inside", 0700, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = base + c.folder;
        std::filesystem::create_directories(folder);
        ASSERT_EQ(0, ::chmod(folder.c_str(), c.mode));
        ASSERT_EQ(0, ::chown(folder.c_str(), c.owner, 0));
        // A process of its own: one that opened the queue before keeps it open.
        const int child = Qor::Test::startChildProcess([&folder] {
            ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
            Registry& r = *Registry::system();
            r.setDword(HKCU, "Software\\Runtime", "v", 5);
            return r.getDword(HKCU, "Software\\Runtime", "v") == 5u ? 0 : 1;
        });
        EXPECT_EQ(std::optional<int>(0), Qor::Test::waitForChildProcess(child, Qor::Test::timeLeft()));
        EXPECT_EQ(c.queued, std::filesystem::exists(folder + "/registry-HKCU.lock"));
        EXPECT_EQ(c.queued, std::filesystem::exists(folder + "/registry-HKCU.queue"));
    }
}

// A hive whose last writer was cut in its commit (an older version wrote the machine's hive in
// place) keeps a hot journal beside it. One written for the hive is played back by the first
// call that may write the file (root's write of the machine's hive, under the writers' turn;
// root's read of it the same way; the user's read or write of the user's hive), and the hive
// reads as before the cut; another user's read of the machine's hive is told at once. One beside
// a copy put back in the hive's place is kept aside, never played into the copy.
TEST_F(RegistryTest, AJournalLeftByAWriterCutInItsCommitIsPlayedBackOrSetAside)
{
    // The machine's hive is root's to write, and the test reads it as another user as well.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the machine's hive is root's to write";
    if (Qor::Test::runInChildProcess([] { return ::setresuid(65534, 65534, 65534) == 0 ? 0 : 1; }) != 0)
        GTEST_SKIP() << "cannot become another user here (root of a user namespace that maps no other)";
    const struct {
        const char* name;
        RegistryHive hive;
        bool copyPutBack;
        bool readFirst;
    } cases[] = {
        {"the machine's hive, written next", HKLM, false, false},
        {"a copy of the machine's hive put back, read next", HKLM, true, true},
        {"the user's hive, read next", HKCU, false, true},
        {"a copy of the user's hive put back, written next", HKCU, true, false},
    };
    const std::string rows(300, 'a');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const std::string hive = (c.hive == HKLM ? Qor::Test::TestEnvironment::current().sysroot() + "/var/lib/keyhub/registry/HKLM.db"
                                              : Qor::Test::TestEnvironment::current().home() + "/.config/keyhub/registry/HKCU.db");
        for (int i = 0; i < 40; ++i)
            reg.setString(c.hive, "SOFTWARE\\Shared", "linha" + std::to_string(i), rows);
        reg.setString(c.hive, "SOFTWARE\\Shared", "Home", "/antes");
        const std::string copy = Qor::Test::readFile(hive);
        reg.setString(c.hive, "SOFTWARE\\Shared", "Home", "/depois");
        const Qor::Test::CutCommit cut = Qor::Test::cutInItsCommit(
            hive, "UPDATE registry_values SET data = replace(data, 'a', 'b');"
                  "UPDATE registry_values SET data = '/cortado' WHERE name = 'Home'");
        Qor::Test::putCutCommit(hive, cut);
        if (c.copyPutBack)
            Qor::Test::writeFile(hive, copy);

        if (c.hive == HKLM && !c.copyPutBack) {
            // The way to the hive open to that user, as the machine's is.
            std::vector<std::pair<std::string, std::filesystem::perms>> closed;
            for (std::filesystem::path p = hive; p.has_relative_path(); p = p.parent_path()) {
                const std::filesystem::perms was = std::filesystem::status(p.parent_path()).permissions();
                if ((was & std::filesystem::perms::others_exec) == std::filesystem::perms::none) {
                    closed.emplace_back(p.parent_path(), was);
                    std::filesystem::permissions(p.parent_path(), was | std::filesystem::perms::others_exec);
                }
            }
            const int told = Qor::Test::runInChildProcess([&] {
                if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                    return 1;
                try {
                    reg.getString(HKLM, "SOFTWARE\\Shared", "Home");
                } catch (const PlatformError& e) {
                    return std::string(e.what()).find("root's next write of the hive plays back") !=
                                   std::string::npos
                               ? 0
                               : 2;
                }
                return 3;
            });
            for (const auto& [folder, was] : closed)
                std::filesystem::permissions(folder, was);
            EXPECT_EQ(0, told) << "another user's read of the machine's hive";
        }
        const std::string expected = c.copyPutBack ? "/antes" : "/depois";
        if (c.readFirst) {
            EXPECT_EQ(expected, reg.getString(c.hive, "SOFTWARE\\Shared", "Home"));
        }
        EXPECT_EQ(-1, errorCode([&] { reg.setDword(c.hive, "SOFTWARE\\Shared", "escrito", 1); }));
        EXPECT_EQ(expected, reg.getString(c.hive, "SOFTWARE\\Shared", "Home"));
        EXPECT_EQ(rows, reg.getString(c.hive, "SOFTWARE\\Shared", "linha39"));
        EXPECT_EQ(1u, reg.getDword(c.hive, "SOFTWARE\\Shared", "escrito"));

        EXPECT_FALSE(std::filesystem::exists(hive + "-journal"));
        EXPECT_EQ(c.copyPutBack, std::filesystem::exists(hive + "-journal.bak"));
        if (c.copyPutBack) {
            EXPECT_EQ(cut.journal, Qor::Test::readFile(hive + "-journal.bak"));
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr));
        EXPECT_EQ(SQLITE_ROW, sqlite3_step(s));
        EXPECT_STREQ("ok", reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
}

// Hives made alike (the same writes) have headers that agree byte for byte. Another machine's
// hive copied over a hive whose in-place writer was cut in its commit, with that journal beside
// it, is read whole as it was copied after the next write, and the journal is kept aside and
// logged, never played into the copy: the machine's hive under root's write, the user's hive.
TEST_F(RegistryTest, AnotherMachinesHiveCopiedOverACrashedOneTakesNotItsJournal)
{
    const std::string rows(300, 'a');
    for (const RegistryHive h : {HKLM, HKCU}) {
        SCOPED_TRACE(h == HKLM ? "the machine's hive" : "the user's hive");
        const std::string hive = h == HKLM ? Qor::Test::TestEnvironment::current().sysroot() + "/var/lib/keyhub/registry/HKLM.db"
                                           : Qor::Test::TestEnvironment::current().home() + "/.config/keyhub/registry/HKCU.db";
        const auto aHive = [&](const std::string& machine) {
            SetUp();
            for (int i = 0; i < 40; ++i)
                reg.setString(h, "SOFTWARE\\Shared", "linha" + std::to_string(i), rows);
            reg.setString(h, "SOFTWARE\\Shared", "Home", "/maquina-" + machine);
            return Qor::Test::readFile(hive);
        };
        const std::string hiveOfB = aHive("B");
        ASSERT_EQ(hiveOfB.size(), aHive("A").size());
        const Qor::Test::CutCommit cut = Qor::Test::cutInItsCommit(
            hive, "UPDATE registry_values SET data = replace(data, 'a', 'b');"
                  "UPDATE registry_values SET data = '/cortado' WHERE name = 'Home'");
        Qor::Test::putCutCommit(hive, cut);
        Qor::Test::writeFile(hive, hiveOfB);

        Poco::AutoPtr<Qor::Test::LogCapture> log(new Qor::Test::LogCapture("Qor::Platform::SqliteRegistry"));
        EXPECT_EQ(-1, errorCode([&] { reg.setDword(h, "SOFTWARE\\Shared", "escrito", 1); }));
        log->detach();
        EXPECT_EQ("/maquina-B", reg.getString(h, "SOFTWARE\\Shared", "Home"));
        EXPECT_EQ(rows, reg.getString(h, "SOFTWARE\\Shared", "linha39"));
        EXPECT_FALSE(std::filesystem::exists(hive + "-journal"));
        ASSERT_TRUE(std::filesystem::exists(hive + "-journal.bak"));
        EXPECT_EQ(cut.journal, Qor::Test::readFile(hive + "-journal.bak"));
        const std::vector<std::string> lines = log->lines();
        EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                      return l.find(hive + "-journal.bak") != std::string::npos;
                  }));
    }
}

// A hive that is no database any more (zero-filled, overwritten) fails each call with a message
// that names the file and says what to do; the file is left as it is for the user to restore.
TEST_F(RegistryTest, ADamagedHiveIsNamedWithWhatToDo)
{
    const std::string machine = Qor::Test::TestEnvironment::current().sysroot() + "/var/lib/keyhub/registry/HKLM.db";
    const std::string user = Qor::Test::TestEnvironment::current().home() + "/.config/keyhub/registry/HKCU.db";
    const struct {
        const char* name;
        RegistryHive hive;
        std::string file;
        std::string bytes;
    } cases[] = {
        {"the machine's hive zero-filled", HKLM, machine, std::string(8192, '\0')},
        {"the machine's hive overwritten", HKLM, machine, std::string(5000, 'x')},
        {"the user's hive overwritten", HKCU, user, std::string(5000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        reg.setDword(c.hive, "SOFTWARE\\Shared", "v", 1);
        Qor::Test::writeFile(c.file, c.bytes);
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { reg.setDword(c.hive, "SOFTWARE\\Shared", "v", 2); },
                 [&] { reg.getDword(c.hive, "SOFTWARE\\Shared", "v"); }}) {
            const std::optional<std::string> told =
                Qor::Test::raised<PlatformError>(call, [](const PlatformError& e) { return std::string(e.what()); });
            ASSERT_TRUE(told.has_value());
            EXPECT_NE(std::string::npos, told->find(c.file + " is damaged")) << *told;
            EXPECT_NE(std::string::npos, told->find("restore it from a copy, or remove it")) << *told;
        }
        EXPECT_EQ(c.bytes, Qor::Test::readFile(c.file));
    }
}

// A writer of the machine's hive killed between its fresh file and its rename left that file:
// the next writer under the turn removes it, a later writer of the same process and thread ids
// too. Other names stay.
TEST_F(RegistryTest, AFreshFileADeadWriterLeftIsRemovedByTheNextWriter)
{
    const std::string folder = Qor::Test::TestEnvironment::current().sysroot() + "/var/lib/keyhub/registry";
    reg.setDword(HKLM, "SOFTWARE\\Shared", "v", 1);
    const std::string left = folder + "/HKLM.db.new-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
    const std::string other = folder + "/HKLM.db.new-outro";
    Qor::Test::writeFile(left, "cortado");
    Qor::Test::writeFile(other, "outro");
    EXPECT_EQ(-1, errorCode([&] { reg.setDword(HKLM, "SOFTWARE\\Shared", "v", 2); }));
    EXPECT_EQ(2u, reg.getDword(HKLM, "SOFTWARE\\Shared", "v"));
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(other));
}
