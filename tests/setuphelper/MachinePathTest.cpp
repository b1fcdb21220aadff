/*
 * Checks how the installation's two folders are added to and removed from a semicolon-separated
 * Path. The first test feeds plain strings to the editing functions. The second runs the commands
 * that apply such edits to the machine-wide Path value in the registry, starting from no value and
 * with the home folder set beforehand, because the expected entries derive from it.
 */
#include <Qor/KMS/Setup/MachinePath.h>

#include <Qor/Platform/Registry.h>
#include <winreg/RegException.h>

#include <TestStore.h>

#include <gtest/gtest.h>

using Qor::KMS::Setup::MachinePath;
using namespace Qor::Platform;

namespace {

const char* const kEnvironment = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const std::vector<std::string> kFolders = {"/opt/P/X", "/opt/P/X/lib32"};

std::optional<std::string> machinePath()
{
    return Registry::system()->getString(RegistryHive::LocalMachine, kEnvironment, "Path");
}

// Reads before deleting, so that a missing value is simply left missing.
void dropMachinePath()
{
    if (machinePath())
        Registry::system()->deleteValue(RegistryHive::LocalMachine, kEnvironment, "Path");
}

} // namespace

TEST(MachinePath, EntriesAreAddedOnceAndRemovedWhole)
{
    struct Case {
        const char* what;
        const char* before;
        const char* afterAdd;
        const char* afterRemove;
    };
    // Both edits start from before, so afterRemove is not the undoing of afterAdd. Entries match
    // whole and by letter case, though a final slash is ignored: "A;/opt/P/X/" gains only the
    // lib32 folder, and removal leaves "A". Repeats are not merged when adding, but removal takes
    // them all. Separators that were already there stay, as in "/usr/bin;".
    const Case cases[] = {
        {"empty", "", "/opt/P/X;/opt/P/X/lib32", ""},
        {"other entries", "/usr/bin;/bin", "/usr/bin;/bin;/opt/P/X;/opt/P/X/lib32", "/usr/bin;/bin"},
        {"trailing separator", "/usr/bin;", "/usr/bin;/opt/P/X;/opt/P/X/lib32", "/usr/bin;"},
        {"already there", ";A;/opt/P/X;/opt/P/X/lib32", ";A;/opt/P/X;/opt/P/X/lib32", ";A"},
        {"there with a slash", "A;/opt/P/X/", "A;/opt/P/X/;/opt/P/X/lib32", "A"},
        {"repeated", "/opt/P/X;A;/opt/P/X", "/opt/P/X;A;/opt/P/X;/opt/P/X/lib32", "A"},
        {"longer name", "A;/opt/P/X2;/opt/P/X/lib322", "A;/opt/P/X2;/opt/P/X/lib322;/opt/P/X;/opt/P/X/lib32",
         "A;/opt/P/X2;/opt/P/X/lib322"},
        {"other letter case", "A;/opt/p/x", "A;/opt/p/x;/opt/P/X;/opt/P/X/lib32", "A;/opt/p/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string added = MachinePath::withEntries(c.before, kFolders);
        EXPECT_EQ(c.afterAdd, added);
        // Adding to a Path that already has both folders must change nothing.
        EXPECT_EQ(added, MachinePath::withEntries(added, kFolders));
        EXPECT_EQ(c.afterRemove, MachinePath::withoutEntries(c.before, kFolders));
    }
}

TEST(MachinePath, CommandsEditTheRegistryValueOnly)
{
    Qor::Test::TestStore::setHome("/opt/P/X");
    dropMachinePath();
    // Copied into a string, because the buffer getenv returns may change with the environment.
    const std::string processPath = getenv("PATH");

    // Removing from a machine without a Path leaves it without one.
    MachinePath::runRemovePath();
    EXPECT_FALSE(machinePath());

    MachinePath::runAddPath();
    MachinePath::runAddPath();
    EXPECT_EQ("/opt/P/X;/opt/P/X/lib32", machinePath());
    // The X2 folder shares a prefix with the home folder and must survive the removal.
    Registry::system()->setString(RegistryHive::LocalMachine, kEnvironment, "Path",
                                  "/usr/bin;/opt/P/X2;" + *machinePath());
    MachinePath::runRemovePath();
    EXPECT_EQ("/usr/bin;/opt/P/X2", machinePath());
    EXPECT_EQ(processPath, getenv("PATH"));

    // A Path that is no text is left alone, with the registry wrapper's error.
    Registry::system()->setDword(RegistryHive::LocalMachine, kEnvironment, "Path", 7);
    try {
        MachinePath::runAddPath();
        FAIL() << "a number taken for a Path";
    } catch (const winreg::RegException& e) {
        EXPECT_STREQ("Cannot get size of string value: RegGetValue failed.", e.what());
    }
    EXPECT_EQ(7u, Registry::system()->getDword(RegistryHive::LocalMachine, kEnvironment, "Path"));
    // Deleted directly, since dropMachinePath would first read this number as text.
    Registry::system()->deleteValue(RegistryHive::LocalMachine, kEnvironment, "Path");
}
