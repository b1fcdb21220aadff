#include <Qor/Platform/NamedLock.h>
#include <Qor/Platform/PlatformError.h>

#include "ChildProcess.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Qor::Platform::NamedLock;
using Qor::Platform::PlatformError;

namespace {

// Runs body in a new process of the user, in a user namespace of its own that maps the user's
// ids to `inside` alone (`unshare -U --map-user`, or `-r` with 0): root and every other owner
// read as the overflow id there. The exit code: the body's, 90 and up where the namespace could
// not be made.
int inUserNamespace(uid_t uid, gid_t gid, unsigned inside, const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(90);
        // A change of ids leaves /proc/self root's; the maps are written there by the process itself.
        ::prctl(PR_SET_DUMPABLE, 1);
        if (::unshare(CLONE_NEWUSER) != 0)
            ::_exit(91);
        const auto write = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            return static_cast<bool>(out << text << std::flush);
        };
        if (!write("/proc/self/setgroups", "deny") ||
            !write("/proc/self/uid_map", std::to_string(inside) + " " + std::to_string(uid) + " 1") ||
            !write("/proc/self/gid_map", std::to_string(inside) + " " + std::to_string(gid) + " 1"))
            ::_exit(92);
        int code = 99;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes and lets go of the lock as a signer does; the error's code when it is refused.
int takesTheLock(const std::string& name)
{
    try {
        const auto lock = NamedLock::openForProcess(name);
        if (!lock->try_lock_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)))
            return 1;
        lock->unlock();
        return 0;
    } catch (const PlatformError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return e.code() == EACCES ? 13 : 2;
    }
}

} // namespace

// A signer in a user namespace of its own (a rootless container, a sandbox, `unshare -U`) sees
// "/" and every folder of root's as the overflow id's: its runtime folder, its own and closed to
// others, is judged by what the kernel shows from there and locks as anywhere; one that others
// may write is refused there too.
TEST(RuntimeFolderTest, ASignerInAUserNamespaceOfItsOwnLocksInItsOwnFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    const passwd* user = ::getpwnam("keyhubtest");
    if (!user && std::system("useradd --system --no-create-home --shell /usr/sbin/nologin keyhubtest") == 0)
        user = ::getpwnam("keyhubtest");
    if (!user)
        GTEST_SKIP() << "cannot create the user keyhubtest";
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    // The way to the folders open to that user, as the way to /run/user is.
    const Qor::Test::TestEnvironment& env = Qor::Test::TestEnvironment::current();
    for (const std::string& dir : {env.root(), env.tmp()})
        ASSERT_EQ(0, ::chmod(dir.c_str(), 0755)) << dir;
    const struct {
        const char* name;
        unsigned inside;
        mode_t mode;
        int code;
    } cases[] = {
        {"mapped to itself", uid, 0700, 0},
        {"root inside", 0, 0700, 0},
        {"mapped to itself, a folder all may write", uid, 01777, 13},
        {"root inside, a folder its group may write", 0, 0770, 13},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = env.tmp() + "/userns-" + std::to_string(n++);
        std::filesystem::create_directories(folder);
        // Root of a user namespace cannot give a folder to an id it does not map.
        if (::chown(folder.c_str(), uid, gid) != 0)
            GTEST_SKIP() << "cannot give a folder to another user here";
        ASSERT_EQ(0, ::chmod(folder.c_str(), c.mode));
        EXPECT_EQ(c.code, inUserNamespace(uid, gid, c.inside, [&] {
                      ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
                      return takesTheLock("runtimefolder_test_userns");
                  }));
        EXPECT_EQ(c.code == 0, std::filesystem::exists(folder + "/runtimefolder_test_userns.lock"));
    }
}

// The folder is judged once per process; one made anew at its path (a logout and a login, a
// clean-up of the temporary folder) is judged anew, here with what only a whole judgement sees:
// an ACL that lets another user in while the mode bits show no write for anyone but the owner.
TEST(RuntimeFolderTest, AFolderMadeAnewIsJudgedAnew)
{
    const std::string folder = Qor::Test::TestEnvironment::current().tmp() + "/remade";
    const std::string letOtherIn = "setfacl -m u:1001:r-x,m::r-x '" + folder + "' 2>/dev/null";
    std::filesystem::create_directories(folder);
    // A user namespace that does not map the user cannot name it in an ACL.
    if (std::system(letOtherIn.c_str()) != 0)
        GTEST_SKIP() << "cannot let another user in by an ACL here";
    for (const bool opened : {true, false}) {
        SCOPED_TRACE(opened ? "another user let in" : "closed again");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
        const int code = Qor::Test::runInChildProcess([&] {
            ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
            if (takesTheLock("runtimefolder_test_remade") != 0)
                return 1;
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
            ::chmod(folder.c_str(), 0700);
            if (opened && std::system(letOtherIn.c_str()) != 0)
                return 2;
            return takesTheLock("runtimefolder_test_remade");
        });
        EXPECT_EQ(opened ? 13 : 0, code);
    }
}

// Outside a user namespace the overflow id is a user of its own (nobody), who may swap what its
// folder holds: a runtime folder inside one of its folders is refused.
TEST(RuntimeFolderTest, AFolderInsideNobodysIsRefusedOutsideAUserNamespace)
{
    const std::string theirs = Qor::Test::TestEnvironment::current().tmp() + "/nobodys";
    const std::string folder = theirs + "/run";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
    if (::chown(theirs.c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "cannot give a folder to another user here";
    EXPECT_EQ(13, Qor::Test::runInChildProcess([&] {
                  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
                  return takesTheLock("runtimefolder_test_nobody");
              }));
}
