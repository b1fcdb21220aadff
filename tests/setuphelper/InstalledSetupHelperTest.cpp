// The program as `cmake --install` puts it in place, installed into the test's machine under an
// installer's umask that closes everything to everyone (the install refuses one that opens it:
// InstallStepTest), and run from there the way an installer runs it.
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/ProcessRunner.h>

#include "SetupHelperRun.h"

#include <TestEnvironment.h>
#include <TestStore.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qor::Platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Qor::Test::SetupHelperOutcome;

namespace {

class InstalledSetupHelper : public testing::Test {
protected:
    void SetUp() override
    {
        Qor::Test::TestStore::install();
        machine_ = Locations::machineRoot();
        before_ = Qor::Test::treeOf(machine_);
        const ProcessResult installed = ProcessRunner::system()->run(
            "/bin/sh", {"-c", "umask 077 && DESTDIR=\"$0\" exec cmake --install \"$1\"", machine_, KEYHUB_BUILD_DIR}, 300s);
        ASSERT_TRUE(installed.finished);
        ASSERT_EQ(0, installed.exitCode) << installed.output;
        prefix_ = Locations::machinePath(SETUPHELPER_INSTALL_PREFIX);
        home_ = prefix_ + "/" KEYHUB_INSTALL_HOME;
        manifest_ = home_ + "/" KEYHUB_INSTALL_MANIFEST;
        Qor::Test::TestStore::setHome(home_);
        listed_ = Qor::Test::namesListedIn(manifest_);
    }

    SetupHelperOutcome run(const std::vector<std::string>& arguments, const std::vector<std::string>& wrapper = {})
    {
        return Qor::Test::runSetupHelper(home_ + "/setuphelper", arguments, {}, wrapper);
    }

    // The listed files that are still there: all of them, or those outside the installation
    // folder.
    std::vector<std::string> listedLeft(bool outsideHomeOnly) const
    {
        std::vector<std::string> left;
        for (const std::string& l : listed_)
            if ((!outsideHomeOnly || l.compare(0, sizeof(KEYHUB_INSTALL_HOME), KEYHUB_INSTALL_HOME "/") != 0) &&
                fs::exists(fs::symlink_status(prefix_ + "/" + l)))
                left.push_back(l);
        return left;
    }

    static unsigned modeOf(const std::string& path)
    {
        return static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::mask);
    }

    std::string machine_;
    std::vector<std::string> before_;
    std::string prefix_;
    std::string home_;
    std::string manifest_;
    std::vector<std::string> listed_;
};

} // namespace

TEST_F(InstalledSetupHelper, WhatUninstallKeepsStillRunsAndAnUninstallCutShortCompletesWhenRunAgain)
{
    ASSERT_FALSE(listedLeft(true).empty());
    const ProcessResult strace = ProcessRunner::system()->run("strace", {"-o", "/dev/null", "true"}, 30s);
    if (!strace.finished || strace.exitCode != 0)
        GTEST_SKIP() << "needs strace";

    // Killed at its twelfth deletion: the installation's libraries are gone by then, its list
    // and its marker are not.
    SetupHelperOutcome o =
        run({"/uninstall"}, {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=unlinkat:signal=KILL:when=12"});
    EXPECT_EQ(128 + SIGKILL, o.exitCode) << o.out << o.err;
    EXPECT_TRUE(fs::exists(manifest_));
    EXPECT_TRUE(fs::exists(home_ + "/qorkmsplugin.properties"));
    const std::vector<std::string> left = listedLeft(true);
    EXPECT_EQ(left.end(), std::find_if(left.begin(), left.end(), [](const std::string& l) {
                  return fs::path(l).filename().string().compare(0, 9, "libkeyhub") == 0;
              })) << "cut before the libraries went";

    // Run again, it completes: only the program itself stays in the installation folder.
    o = run({"/uninstall"});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_EQ(std::vector<std::string>{}, listedLeft(true));
    EXPECT_EQ(std::vector<std::string>{"/setuphelper"}, Qor::Test::treeOf(home_));

    // And what the installer runs after it ends with nothing to do: the completed run already
    // removed the user's data, which without the installation's properties cannot be named again.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"/uninstall", "/manterDados"}, {"/uninstall"}, {"/removePath"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        o = run(arguments);
        EXPECT_EQ(0, o.exitCode) << o.out << o.err;
        EXPECT_EQ("", o.out);
        EXPECT_EQ("", o.err);
    }
    EXPECT_EQ(std::vector<std::string>{"/setuphelper"}, Qor::Test::treeOf(home_));
}

TEST_F(InstalledSetupHelper, TheInstallationIsRootsAloneWhateverTheUmaskAndUninstallTrustsNothingElse)
{
    // Every folder and file the installation made, with the modes of the install rules.
    for (const std::string& path : Qor::Test::treeOf(machine_)) {
        if (std::binary_search(before_.begin(), before_.end(), path))
            continue;
        SCOPED_TRACE(path);
        const fs::file_status st = fs::symlink_status(machine_ + path);
        if (fs::is_directory(st)) {
            EXPECT_EQ(0755u, modeOf(machine_ + path));
        } else if (!fs::is_symlink(st)) {
            EXPECT_EQ(0u, modeOf(machine_ + path) & 022u);
        }
    }
    EXPECT_EQ(0644u, modeOf(manifest_));
    EXPECT_EQ(0755u, modeOf(home_ + "/setuphelper"));

    // The folder or the list open to another user than root: nothing at all is removed.
    const bool root = ::geteuid() == 0;
    const std::string folderReason = "A pasta " + home_ + " pode ser alterada por outros usuários além do root.";
    const std::string listReason = "A lista " + manifest_ + " pode ser alterada por outros usuários além do root.";
    struct Case {
        std::string path;
        unsigned mode;
        int owner;
        std::string reason;
    };
    std::vector<Case> cases = {
        {home_, 0777, -1, folderReason},
        {home_, 0775, -1, folderReason},
        {manifest_, 0666, -1, listReason},
        {manifest_, 0664, -1, listReason},
    };
    if (root) {
        cases.push_back({home_, 0755, Locations::firstRegularUid(), folderReason});
        cases.push_back({manifest_, 0644, Locations::firstRegularUid(), listReason});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.mode) + " " + std::to_string(c.owner));
        const unsigned mode = modeOf(c.path);
        fs::permissions(c.path, static_cast<fs::perms>(c.mode));
        if (c.owner >= 0) {
            ASSERT_EQ(0, ProcessRunner::system()->run("chown", {std::to_string(c.owner), c.path}, 30s).exitCode);
        }
        const SetupHelperOutcome o = run({"/uninstall"});
        EXPECT_EQ(3, o.exitCode) << o.err;
        EXPECT_EQ(c.reason + " Nada foi removido.\n", o.out);
        EXPECT_EQ(listed_, listedLeft(false));
        if (c.owner >= 0) {
            ASSERT_EQ(0, ProcessRunner::system()->run("chown", {"0", c.path}, 30s).exitCode);
        }
        fs::permissions(c.path, static_cast<fs::perms>(mode));
    }

    // As the installation left them, they are trusted.
    const SetupHelperOutcome o = run({"/uninstall"});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_EQ(std::vector<std::string>{"/setuphelper"}, Qor::Test::treeOf(home_));
}

TEST_F(InstalledSetupHelper, AListThatOthersCouldChangeIsNotCarriedIntoTheNextInstallation)
{
    // A file of another package, and a line naming it that a user added to the earlier list
    // while the list, or Home, was open to others.
    const std::string added = "share/de-um-usuario/arquivo";
    fs::create_directories(prefix_ + "/share/de-um-usuario");
    Qor::Test::writeFile(prefix_ + "/" + added, "nao apagar");
    struct Case {
        std::string path;
        unsigned mode;
        int owner;
    };
    std::vector<Case> cases = {{manifest_, 0666, -1}, {home_, 0775, -1}};
    if (::geteuid() == 0)
        cases.push_back({manifest_, 0644, Locations::firstRegularUid()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.mode) + " " + std::to_string(c.owner));
        Qor::Test::writeFile(manifest_, Qor::Test::readFile(manifest_) + added + "\n");
        fs::permissions(c.path, static_cast<fs::perms>(c.mode));
        if (c.owner >= 0) {
            ASSERT_EQ(0, ::chown(c.path.c_str(), static_cast<uid_t>(c.owner), static_cast<gid_t>(-1)));
        }

        const ProcessResult installed = ProcessRunner::system()->run(
            "/bin/sh", {"-c", "DESTDIR=\"$0\" exec cmake --install \"$1\" 2>&1", machine_, KEYHUB_BUILD_DIR}, 300s);
        ASSERT_TRUE(installed.finished);
        ASSERT_EQ(0, installed.exitCode) << installed.output;
        // The warning as one line, whatever the width it was folded to.
        const std::string said = Qor::Test::oneLine(installed.output);
        EXPECT_NE(std::string::npos, said.find("A lista anterior " + manifest_ + " (ou a sua pasta) podia ser alterada por outros usuários além do root: as suas linhas não foram mantidas"))
            << installed.output;
        EXPECT_EQ(listed_, Qor::Test::namesListedIn(manifest_));
        struct stat st;
        ASSERT_EQ(0, ::stat(manifest_.c_str(), &st));
        EXPECT_EQ(::geteuid(), st.st_uid);
        EXPECT_EQ(0644u, modeOf(manifest_));
        EXPECT_EQ(0755u, modeOf(home_));
    }

    // A list that only root could change keeps its lines, and nothing but them.
    const std::string earlier = "share/versao-anterior/arquivo";
    Qor::Test::writeFile(manifest_, Qor::Test::readFile(manifest_) + earlier + "\n");
    const ProcessResult installed = ProcessRunner::system()->run(
        "/usr/bin/env", {"DESTDIR=" + machine_, "cmake", "--install", KEYHUB_BUILD_DIR}, 300s);
    ASSERT_TRUE(installed.finished);
    ASSERT_EQ(0, installed.exitCode) << installed.output;
    std::vector<std::string> listed = listed_;
    listed.push_back(earlier);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, Qor::Test::namesListedIn(manifest_));

    const SetupHelperOutcome o = run({"/uninstall"});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_EQ(std::vector<std::string>{}, listedLeft(true));
    EXPECT_EQ("nao apagar", Qor::Test::readFile(prefix_ + "/" + added));
}
