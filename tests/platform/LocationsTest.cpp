#include <Qor/Platform/Locations.h>
#include <Qor/Platform/NamedLock.h>
#include <Qor/Platform/PlatformError.h>

#include <ChildProcess.h>
#include <ScopedEnv.h>
#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using Qor::Platform::Locations;
using Qor::Test::ScopedEnv;

namespace {

} // namespace

TEST(Locations, EveryFolderComesFromTheEnvironment)
{
    struct Case {
        const char* what;
        std::optional<std::string> xdgData, xdgConfig, tmpdir, sysroot;
        std::string data, config, temp, root, machineEtc;
    };
    const Case cases[] = {
        {"overrides", "/x/data/", "/x/config", "/x/tmp//", "/x/root/", "/x/data", "/x/config", "/x/tmp", "/x/root",
         "/x/root/etc/keyhub"},
        {"defaults", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/h/.local/share", "/h/.config",
         "/tmp", "/", "/etc/keyhub"},
        {"empty means unset", "", "", "", "", "/h/.local/share", "/h/.config", "/tmp", "/", "/etc/keyhub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env({{"HOME", std::string("/h/")},
                       {"XDG_DATA_HOME", c.xdgData},
                       {"XDG_CONFIG_HOME", c.xdgConfig},
                       {"TMPDIR", c.tmpdir},
                       {"KEYHUB_SYSROOT", c.sysroot}});
        EXPECT_EQ("/h", Locations::homeDir());
        EXPECT_EQ(c.data, Locations::userDataDir());
        EXPECT_EQ(c.config, Locations::userConfigDir());
        EXPECT_EQ(c.temp, Locations::tempDir());
        EXPECT_EQ(c.root, Locations::machineRoot());
        EXPECT_EQ(c.machineEtc, Locations::machinePath("/etc/keyhub"));
    }
    EXPECT_EQ("a/b", Locations::join("a/", "/b"));
    EXPECT_EQ("b", Locations::join("", "b"));
}

TEST(Locations, RuntimeFolderWithoutXdgIsPrivate)
{
    const std::string tmp = Qor::Test::TestEnvironment::current().tmp() + "/rt";
    const std::string cache = Qor::Test::TestEnvironment::current().tmp() + "/cache";
    std::filesystem::create_directories(tmp);
    ScopedEnv env({{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp}, {"XDG_CACHE_HOME", cache}});
    const std::string dir = Locations::runtimeDir();
    EXPECT_EQ(0u, dir.rfind(cache + "/keyhub/run-", 0)) << dir;
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(dir, Locations::runtimeDir()); // found again, not made again

    // A folder that others can enter is not used.
    ::chmod(dir.c_str(), 0755);
    EXPECT_THROW(Locations::runtimeDir(), Qor::Platform::PlatformError);

    // A user with no home folder: a folder the environment names as its own, absolute, else the
    // temporary folder (such a user has no settings or store of its own to sign with).
    const std::string config = Qor::Test::TestEnvironment::current().tmp() + "/config";
    struct Case {
        std::optional<std::string> cache;
        std::optional<std::string> config;
        std::string expected;
    };
    const Case cases[] = {
        {cache, config, cache + "/keyhub/run-"},
        {std::nullopt, config, config + "/keyhub/run-"},
        {std::string("relative/cache"), config, config + "/keyhub/run-"},
        {std::nullopt, std::string("relative/config"), tmp + "/keyhub-" + std::to_string(getuid())},
        {std::nullopt, std::nullopt, tmp + "/keyhub-" + std::to_string(getuid())},
    };
    ::chmod(dir.c_str(), 0700);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache.value_or("-") + " " + c.config.value_or("-"));
        ScopedEnv homeless({{"HOME", std::string("/nonexistent")}, {"XDG_CACHE_HOME", c.cache},
                            {"XDG_CONFIG_HOME", c.config}});
        const std::string found = Locations::runtimeDir();
        EXPECT_EQ(0u, found.rfind(c.expected, 0)) << found;
        ASSERT_EQ(0, ::stat(found.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 07777);
    }
}

// Another user who made the name a fallback in the shared temporary folder would have (a folder
// or a link of theirs) holds no lock of this user's up: the fallback is in the user's own home.
TEST(Locations, AnotherUsersEntryInTheTemporaryFolderHoldsNoLockUp)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make another user's entries";
    const std::string tmp = Qor::Test::TestEnvironment::current().tmp() + "/shared-tmp";
    const std::string theirs = tmp + "/theirs";
    const std::string taken = tmp + "/keyhub-" + std::to_string(getuid());
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(0, ::chmod(tmp.c_str(), 01777));
    // Root of a user namespace cannot give a file to an id it does not map.
    if (::chown(theirs.c_str(), 1001, 1001) != 0)
        GTEST_SKIP() << "cannot give a folder to another user here";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a folder");
        std::filesystem::remove_all(taken);
        if (link)
            std::filesystem::create_directory_symlink(theirs, taken);
        else
            std::filesystem::create_directory(taken);
        ASSERT_EQ(0, ::lchown(taken.c_str(), 1001, 1001));
        // A process of its own, as a cron job's signer is.
        EXPECT_EQ(0, Qor::Test::runInChildProcess([&] {
            ::unsetenv("XDG_RUNTIME_DIR");
            ::setenv("TMPDIR", tmp.c_str(), 1);
            for (auto open : {&Qor::Platform::NamedLock::openForProcess, &Qor::Platform::NamedLock::open}) {
                const auto lock = open("locations_test_fallback");
                if (!lock->try_lock_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)))
                    return 1;
                lock->unlock();
            }
            return Locations::runtimeDir().rfind(tmp, 0) == 0 ? 2 : 0;
        }));
    }
}

TEST(Locations, TheInvokingUserIsTheOneWhoAskedForRootsRights)
{
    using Qor::Test::ScopedEnv;
    const std::string home = Qor::Platform::Locations::homeDir();
    const std::string data = Qor::Platform::Locations::userDataDir();
    struct Case {
        std::optional<std::string> pkexec;
        std::optional<std::string> sudo;
        int uid;         // -1: refused
        std::string dataDir; // as root
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0, data},
        {"65534", "1", 65534, "/nonexistent/.local/share"},
        {std::nullopt, "65534", 65534, "/nonexistent/.local/share"},
        {"0", "65534", 0, data},
        {"abc", std::nullopt, -1, ""},
        {"-5", std::nullopt, -1, ""},
        {"4000000", std::nullopt, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pkexec.value_or("-") + " " + c.sudo.value_or("-"));
        ScopedEnv env({{"PKEXEC_UID", c.pkexec}, {"SUDO_UID", c.sudo}});
        if (::geteuid() != 0) {
            // Without root's rights nobody acts for another user.
            EXPECT_EQ(static_cast<int>(::geteuid()), Qor::Platform::Locations::invokingUser().uid);
            EXPECT_EQ(home, Qor::Platform::Locations::invokingUser().home);
            continue;
        }
        if (c.uid < 0) {
            EXPECT_THROW(Qor::Platform::Locations::invokingUser(), Qor::Platform::PlatformError);
            continue;
        }
        const Qor::Platform::UserFolders user = Qor::Platform::Locations::invokingUser();
        EXPECT_EQ(c.uid, user.uid);
        EXPECT_EQ(c.dataDir, user.dataDir);
    }
}

TEST(Locations, TheRegularUserIdsAreReadAsLoginDefsWritesNumbers)
{
    struct Case {
        const char* loginDefs;
        int first, last;
    };
    const Case cases[] = {
        {"UID_MIN 1000\nUID_MAX 60000\n", 1000, 60000},
        {"", 1000, 60000},
        {"UID_MIN\t\t\t 500\nUID_MAX\t\t\t 0x7530\n", 500, 30000},
        {"UID_MAX 0X7530\n", 1000, 30000},
        {"UID_MIN 01750\nUID_MAX 0165140\n", 1000, 60000},
        {"UID_MIN 2000\nUID_MAX \"0x7530\"  \n", 2000, 30000},
        {"UID_MIN 100\nUID_MIN 2000\n", 2000, 60000},
        {"# UID_MIN 2000\nUID_MINIMO 2000\n", 1000, 60000},
        // An unreadable value: that key's default, the other key kept.
        {"UID_MIN 500\nUID_MAX 30000x\n", 500, 60000},
        {"UID_MIN 500\nUID_MAX 0x\n", 500, 60000},
        {"UID_MIN 500\nUID_MAX 08\n", 500, 60000},
        {"UID_MIN -1\nUID_MAX 30000\n", 1000, 30000},
        {"UID_MIN +500\nUID_MAX 30000\n", 1000, 30000},
        {"UID_MIN 0\nUID_MAX 30000\n", 1000, 30000},
        {"UID_MIN 500\nUID_MAX 4294967296\n", 500, 60000},
        {"UID_MIN 500\nUID_MAX 99999999999999999999999\n", 500, 60000},
        {"UID_MIN 500\nUID_MAX 30000 40000\n", 500, 60000},
        {"UID_MIN 500\nUID_MAX\n", 500, 60000},
        // A key line with no value is skipped, and the earlier value stands.
        {"UID_MAX 30000\nUID_MAX\n", 1000, 30000},
        {"UID_MIN 2000\nUID_MIN \t \nUID_MAX 30000\nUID_MAX\t\n", 2000, 30000},
        {"UID_MAX 30000\nUID_MAX \"\"\n", 1000, 60000},
        {"UID_MIN 0x3E8 # 1000\nUID_MAX 010000\n", 1000, 4096},
        {"UID_MIN 0x\nUID_MAX 0x7530\n", 1000, 30000},
        // A range that ends before it starts, given or through a default: the defaults for both.
        {"UID_MIN 70000\n", 1000, 60000},
        {"UID_MIN 0x7530\nUID_MAX 20000\n", 1000, 60000},
        {"UID_MIN 08\nUID_MAX 500\n", 1000, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loginDefs);
        const Qor::Platform::UidRange range = Locations::regularUids(c.loginDefs);
        EXPECT_EQ(c.first, range.first);
        EXPECT_EQ(c.last, range.last);
    }
}

TEST(Locations, APrintableNameShowsOnlyValidUtf8AndNoControlByte)
{
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"plain/ãé€😀", "plain/ãé€😀"},
        // C0 controls and DEL.
        {"a\nb\x1b[2Jc\x7f", "a\\x0ab\\x1b[2Jc\\x7f"},
        // A lone byte of the C1 range (0x9b is the 8-bit CSI), and the C1 controls as UTF-8 writes them.
        {"a\x9b" "31mb\x80\x9f", "a\\x9b31mb\\x80\\x9f"},
        {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f\xc2\xa0"},
        // Bytes that begin no sequence, or a sequence cut short.
        {"\xff\xfe\xc0\xc1\xf5", "\\xff\\xfe\\xc0\\xc1\\xf5"},
        {"\xc3" "a\xe2\x82" "b\xf0\x9f\x98", "\\xc3a\\xe2\\x82b\\xf0\\x9f\\x98"},
        {"fim\xc3", "fim\\xc3"},
        // Overlong forms, surrogates and code points past U+10FFFF.
        {"\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
        {"\xed\xa0\x80\xf4\x90\x80\x80", "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        // The edges that are valid.
        {"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(c.shown, Locations::printable(c.name));
    }
}

TEST(Locations, APrintableNameCutAtAnyByteShowsWholeCharactersAndEscapesTheCutOnesBytes)
{
    // Characters of each length, a C1 control and a lone byte: the name cut after each byte shows
    // the characters it holds whole as they are, and the bytes of the one it cuts each escaped.
    struct Unit {
        std::string bytes;
        std::string shown;
    };
    const Unit units[] = {
        {"a", "a"},
        {"\xc3\xa3", "\xc3\xa3"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xc2\x9b", "\\xc2\\x9b"},
        {"\x9b", "\\x9b"},
        {"\x1b", "\\x1b"},
        {"z", "z"},
    };
    const auto escaped = [](const std::string& bytes) {
        std::string out;
        for (const unsigned char byte : bytes)
            out += "\\x" + std::string(1, "0123456789abcdef"[byte >> 4]) + "0123456789abcdef"[byte & 15];
        return out;
    };
    std::string name;
    std::string shown;
    for (const Unit& unit : units) {
        for (std::size_t cut = 1; cut < unit.bytes.size(); ++cut) {
            const std::string part = unit.bytes.substr(0, cut);
            SCOPED_TRACE(shown + escaped(part));
            EXPECT_EQ(shown + escaped(part), Locations::printable(name + part));
            // Cut in the middle, with the rest of the name after it.
            EXPECT_EQ(shown + escaped(part) + "z", Locations::printable(name + part + "z"));
        }
        name += unit.bytes;
        shown += unit.shown;
        EXPECT_EQ(shown, Locations::printable(name));
    }
}
