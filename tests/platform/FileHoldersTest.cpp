/*
 * Finds which processes hold a file, by an open descriptor or by a mapping of it, and ends them.
 * Real child processes play the holders, so the tests first wait until the child shows up under
 * its final program name. Ending a holder starts with a request to stop and goes on to a kill once
 * the grace period is over, and the child's exit code tells which of the two worked.
 */
#include <Qor/Platform/FileHolders.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/ProcessTable.h>

#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace Qor::Platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string tempFile(const std::string& name, const std::string& content = "data")
{
    const std::string path = Qor::Test::TestEnvironment::current().tmp() + "/" + name;
    Qor::Test::writeFile(path, content);
    return path;
}

// The holders of the file once the process appears among them under its program's name (a
// started program takes a moment to open it, and its shell opens it before it becomes the
// program); the list as it is after about ten seconds otherwise.
std::vector<FileHolder> holdersOnceHeldBy(const std::string& path, int pid, const std::string& name)
{
    std::vector<FileHolder> found;
    for (int i = 0; i < 1000; ++i) {
        found = FileHolders::system()->holders(path);
        for (const FileHolder& h : found)
            if (h.pid == pid && h.name == name)
                return found;
        std::this_thread::sleep_for(10ms);
    }
    return found;
}

bool listed(const std::vector<FileHolder>& holders, int pid)
{
    for (const FileHolder& h : holders)
        if (h.pid == pid)
            return true;
    return false;
}

} // namespace

TEST(FileHolders, AFileOpenInAChildIsReportedWithThatChildUntilItIsEnded)
{
    const std::string path = tempFile("aberto.txt");
    // The shell opens the file on descriptor 3 and becomes sleep, which keeps it open.
    auto child = ProcessRunner::system()->start("/bin/sh", {"-c", "exec sleep 60 3<\"$0\"", path});

    // The path reaches the script as $0, so the shell never parses its characters. exec keeps the
    // process id, so the child's pid is also that of sleep.
    const std::vector<FileHolder> holders = holdersOnceHeldBy(path, child->pid(), "sleep");
    ASSERT_EQ(1u, holders.size());
    EXPECT_EQ(child->pid(), holders[0].pid);
    EXPECT_EQ("sleep", holders[0].name);

    EXPECT_EQ(0, FileHolders::system()->terminate(holders[0], 5s));
    EXPECT_TRUE(child->wait(10s));
    // A process ended by a signal is reported as 128 plus the signal's number: 128 + 15 = 143
    // here.
    EXPECT_EQ(128 + SIGTERM, child->exitCode());
    EXPECT_TRUE(FileHolders::system()->holders(path).empty());
}

TEST(FileHolders, ARunningProgramHoldsItsExecutableByItsMapping)
{
    // The name holds spaces and is fifteen characters long, the most Linux keeps as a process's
    // short name; it must come back whole.
    const std::string program = Qor::Test::TestEnvironment::current().tmp() + "/Programa Em Uso";
    // A copy of its own, so that no other sleep on the machine counts as a holder.
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all);
    auto child = ProcessRunner::system()->start(program, {"60"});

    const std::vector<FileHolder> holders = holdersOnceHeldBy(program, child->pid(), "Programa Em Uso");
    ASSERT_TRUE(listed(holders, child->pid()));
    EXPECT_EQ("Programa Em Uso", holders[0].name);
    EXPECT_EQ(0, FileHolders::system()->terminate(holders[0], 5s));
}

TEST(FileHolders, AProgramThatIgnoresTheRequestIsKilledAfterTheGracePeriod)
{
    auto child = ProcessRunner::system()->start("/bin/sh", {"-c", "trap '' TERM; echo ready; exec sleep 60"});
    // "ready" comes after the trap is set; sleep inherits the ignored signal.
    for (int i = 0; i < 1000 && child->output().empty(); ++i)
        child->wait(10ms);
    // Going on before this line is printed could let the request arrive while TERM still ends the
    // shell.
    ASSERT_EQ("ready\n", child->output());

    // The pid alone is enough to end a process; the name is left unset.
    EXPECT_EQ(0, FileHolders::system()->terminate(FileHolder{child->pid()}, 100ms));
    EXPECT_TRUE(child->wait(10s));
    // 128 + 9 = 137: the kill ended it, not the request.
    EXPECT_EQ(128 + SIGKILL, child->exitCode());
}

TEST(FileHolders, NeverThisProcessNorAMissingFile)
{
    const std::string path = tempFile("meu.txt");
    std::ifstream mine(path);
    ASSERT_TRUE(mine.is_open());
    // The stream above still has the file open, yet the process that asks is left out of the list.
    EXPECT_FALSE(listed(FileHolders::system()->holders(path), ProcessTable::currentPid()));
    // Refused with an error: carrying it out would end the test run itself.
    EXPECT_EQ(FileHolders::accessDenied(), FileHolders::system()->terminate(FileHolder{ProcessTable::currentPid()}, 1s));
    EXPECT_TRUE(FileHolders::system()->holders(path + ".nao-existe").empty());
}

TEST(FileHolders, InUseCodes)
{
    // Refused access counts as in use, together with the two busy codes; a missing file, a full
    // disk or an I/O error does not.
    for (int code : {EACCES, EPERM, ETXTBSY, EBUSY})
        EXPECT_TRUE(FileHolders::meansInUse(code)) << code;
    for (int code : {0, ENOENT, ENOSPC, EISDIR, EIO})
        EXPECT_FALSE(FileHolders::meansInUse(code)) << code;
}
