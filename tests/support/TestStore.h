#pragma once

#include "ScopedEnv.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Qor::Test {

// The installation and the user data that the configuration store works on, inside the test
// process's own machine (TestEnvironment): an installation folder under KEYHUB_SYSROOT holding
// the build's template database, installation properties and CA bundle, named by the registry
// value "Home". Every test that makes a store calls TestStore::install() first.
class TestStore {
public:
    // Installs once per process: copies the files and points "Home" at the folder.
    static void install();
    static std::string installFolder();
    // Replaces one installation property (or removes it with remove=true). A process reads the
    // properties once, on first use: change them before, or run the store in a child.
    static void setProperty(const std::string& key, const std::string& value, bool remove = false);

    // The per-user data folder the store uses ("/" at the end) and its database.
    static std::string userFolder();
    static std::string dbFile();
    // Removes the per-user data folder, so that the next store starts as a new user's.
    static void removeUserData();
    // Gives this process (and the children it starts meanwhile) the data folder of a user who
    // never ran the system until the guard ends: XDG_DATA_HOME moves to a new empty folder.
    // Stores made before keep their own files.
    [[nodiscard]] static std::unique_ptr<ScopedEnv> newUser();
    // Points the registry value "Home" at another folder (install() points it at its own).
    static void setHome(const std::string& folder);
};

// Straight SQLite access to a database file, beside the store: the rows of a query with every
// column as text ("" for NULL), and statements run as they are. Failures throw.
std::vector<std::vector<std::string>> queryDb(const std::string& file, const std::string& sql);
void execDb(const std::string& file, const std::string& sql);
// The value of a settings row of a database file; "<none>" when it has no such row.
std::string settingIn(const std::string& file, const std::string& name);

// Runs one test of this program again in a child process that shares the test machine
// (folders and environment), with the extra environment given; returns the child's exit status
// (0 when the test passed). Its output goes to this process's output.
int runTestInChild(const std::string& testName, const std::map<std::string, std::string>& env = {});
// Starts it without waiting: the child's process id, for waitChild.
int startTestInChild(const std::string& testName, const std::map<std::string, std::string>& env = {});
int waitChild(int pid);
// True inside a child of runTestInChild: tests meant only for children skip otherwise.
bool isTestChild();

} // namespace Qor::Test
