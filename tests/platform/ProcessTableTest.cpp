#include <Qor/Platform/ProcessTable.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qor::Platform;

TEST(ProcessTable, ListsThisProcessAndAChildWithALongName)
{
    // A name longer than the kernel's 15-character process name.
    const std::string longName = "a-rather-long-program-name";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl("/bin/sleep", longName.c_str(), "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The child shows its own command line once exec has happened.
    ProcessEntry entry;
    for (int i = 0; i < 200 && entry.name != longName; ++i) {
        usleep(10000);
        entry = ProcessTable::system()->find(child);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    EXPECT_EQ(longName, entry.name);
    EXPECT_EQ(ProcessTable::currentPid(), entry.parentPid);

    const std::vector<ProcessEntry> all = ProcessTable::system()->snapshot();
    bool found = false;
    for (const ProcessEntry& e : all)
        if (e.pid == ProcessTable::currentPid()) {
            found = true;
            EXPECT_EQ("platform_tests", e.name);
            EXPECT_EQ(static_cast<int>(getppid()), e.parentPid);
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(0, ProcessTable::system()->find(child).pid); // gone once reaped
}
