/*
 * Lays out an installation folder and per-user data for the configuration store, reads and edits
 * database files directly through SQLite, and reruns single tests in child processes. Paths come
 * from Platform::Locations, and install() publishes the folder through the registry once its files
 * are in place. State that a process reads only once can be tested by preparing it first and then
 * starting a child. The child gets the same test root through its environment, so it works on the
 * same files, while its once-flags and counters start afresh.
 */
#include "TestStore.h"

#include "TestEnvironment.h"

#include <Qor/Platform/Locations.h>
#include <Qor/Platform/Registry.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace Qor::Test {

namespace {

const char* const kInstallKey = "SOFTWARE\\\\Velmora\\\\Velmora PSC";

std::string buildInstallDir()
{
    return KEYHUB_BUILD_INSTALL_DIR;
}

std::string propertiesFile()
{
    return TestStore::installFolder() + "/qorkmsplugin.properties";
}

// The property key of a properties line, "" for blank and comment lines.
std::string keyOf(const std::string& line)
{
    if (line.empty() || line[0] == '#' || line[0] == '!')
        return "";
    // The first separator of either kind ends the key, so "a=b:c" gives "a". A line without one is
    // all key.
    const std::size_t end = line.find_first_of("=:");
    return line.substr(0, end == std::string::npos ? line.size() : end);
}

} // namespace

std::string TestStore::installFolder()
{
    return Platform::Locations::machinePath("/opt/keyhub");
}

void TestStore::install()
{
    static std::once_flag once;
    // If a copy throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] {
        const std::string folder = installFolder();
        fs::create_directories(folder + "/resources");
        const auto copy = fs::copy_options::overwrite_existing;
        // The template database and the manager's window data (layouts, theme, icons).
        fs::copy(buildInstallDir() + "/resources", folder + "/resources", copy | fs::copy_options::recursive);
        fs::copy_file(buildInstallDir() + "/cacerts.pem", folder + "/cacerts.pem", copy);
        // Unlike the files above, the properties are copied only when absent. A child runs this
        // again on the shared folder, and overwriting would undo what setProperty() changed in the
        // parent.
        if (!fs::exists(propertiesFile()))
            fs::copy_file(buildInstallDir() + "/qorkmsplugin.properties", propertiesFile(), copy);
        // Comes last, so "Home" names the folder only after the copies succeeded. It also replaces
        // a value set before the first install(); a test that wants another folder calls setHome()
        // afterwards.
        setHome(folder);
    });
}

void TestStore::setHome(const std::string& folder)
{
    Platform::Registry::system()->setString(Platform::RegistryHive::LocalMachine, kInstallKey, "Home", folder);
}

void TestStore::setProperty(const std::string& key, const std::string& value, bool remove)
{
    install();
    std::istringstream in(readFile(propertiesFile()));
    std::string out;
    std::string line;
    // Drops every line of the key, duplicates included, and keeps comments and blank lines, whose
    // key is "". The new line goes at the end, so a key that was not there is simply added.
    while (std::getline(in, line))
        if (keyOf(line) != key)
            out += line + "\n";
    if (!remove)
        out += key + "=" + value + "\n";
    writeFile(propertiesFile(), out);
}

std::string TestStore::userFolder()
{
    // The folder names of the build's installation properties.
    return Platform::Locations::userDataDir() + "/Velmora/KeyHub/";
}

std::unique_ptr<ScopedEnv> TestStore::newUser()
{
    static int count = 0;
    // The process id keeps parent and child apart, since both count from 1 under the same home:
    // process 4321 first gets usuario-4321-1/data.
    const std::string folder = TestEnvironment::current().home() + "/usuario-" + std::to_string(getpid()) + "-" + std::to_string(++count) + "/data";
    fs::create_directories(folder);
    return std::make_unique<ScopedEnv>("XDG_DATA_HOME", folder);
}

std::string TestStore::dbFile()
{
    return userFolder() + "db.db";
}

void TestStore::removeUserData()
{
    // With an error code, remove_all does not throw on a file system error, and a folder that is
    // already gone counts as success.
    std::error_code ec;
    fs::remove_all(userFolder(), ec);
}

namespace {

class Db {
public:
    explicit Db(const std::string& file)
    {
        // Without the create flag a missing file is an error, not a new empty database.
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            // SQLite usually hands out a handle even when opening fails. The destructor does not
            // run for a constructor that throws, so it is closed here, after its message was
            // copied.
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + file + ": " + message);
        }
        // Waits up to ten seconds for a lock that the store or a child process holds, instead of
        // failing at once.
        sqlite3_busy_timeout(db_, 10000);
    }
    ~Db() { sqlite3_close(db_); }
    sqlite3* get() const { return db_; }
    std::string error() const { return sqlite3_errmsg(db_); }

private:
    sqlite3* db_ = nullptr;
};

} // namespace

std::vector<std::vector<std::string>> queryDb(const std::string& file, const std::string& sql)
{
    Db db(file);
    sqlite3_stmt* stmt = nullptr;
    // Compiles only the first statement of the text; execDb() is the one that runs several.
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(sql + ": " + db.error());
    std::vector<std::vector<std::string>> rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const unsigned char* text = sqlite3_column_text(stmt, i);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
    }
    // Finalized before the result is checked, so that the throw below leaves no open statement to
    // keep the connection from closing.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE)
        throw std::runtime_error(sql + ": " + db.error());
    return rows;
}

void execDb(const std::string& file, const std::string& sql)
{
    Db db(file);
    char* error = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is SQLite's memory: it is copied first, then released with sqlite3_free.
        std::string message = error ? error : "error";
        sqlite3_free(error);
        throw std::runtime_error(sql + ": " + message);
    }
}

std::string settingIn(const std::string& file, const std::string& name)
{
    std::string quoted;
    // Doubles single quotes for the SQL literal: a'b becomes a''b.
    for (char c : name)
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    const auto rows = queryDb(file, "SELECT valor FROM configuracao WHERE nome='" + quoted + "'");
    return rows.empty() ? "<none>" : rows[0][0];
}

int startTestInChild(const std::string& testName, const std::map<std::string, std::string>& env)
{
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + testName};
    std::map<std::string, std::string> all = env;
    all["KEYHUB_TEST_ROOT"] = TestEnvironment::current().root();
    all["KEYHUB_TEST_CHILD"] = "1";
    // Resolved here so that the child has only execve left to do. After a fork only the calling
    // thread exists, and a lock held by another, such as the allocator's, would stay locked.
    const std::string self = fs::read_symlink("/proc/self/exe");

    // Everything the child needs is made before the fork: after it, only exec.
    std::vector<std::string> environment;
    // Inherited variables are kept unless the map names them, so no name is passed twice. The two
    // KEYHUB_ entries set above win over the caller's.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!all.count(entry.substr(0, entry.find('='))))
            environment.push_back(entry);
    }
    for (const auto& [name, value] : all)
        environment.push_back(name + "=" + value);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not grow or go away before execve.
    // The same holds for envp and environment.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Writes out buffered output now, so that it appears before the child's.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        execve(self.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and static destructors
        // copied from the parent, and 127 reaches waitChild() as a failure.
        _exit(127);
    }
    return pid;
}

int waitChild(int pid)
{
    int status = 0;
    // A signal can interrupt the wait, which then starts again. Other errors, such as a child
    // already waited for, give -1.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A child killed by a signal gives 128 plus its number, so SIGKILL (9) becomes 137 and cannot
    // pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int runTestInChild(const std::string& testName, const std::map<std::string, std::string>& env)
{
    return waitChild(startTestInChild(testName, env));
}

bool isTestChild()
{
    const char* v = std::getenv("KEYHUB_TEST_CHILD");
    return v && std::string(v) == "1";
}

} // namespace Qor::Test
