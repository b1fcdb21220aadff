#include <Qor/Platform/ProcessTable.h>

#include <Poll.h>
#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qor::Platform;

namespace {

// The name the table gives a child that runs /bin/sleep under the given argv[0].
std::string nameUnder(const std::string& program, const std::string& argv0)
{
    const pid_t child = fork();
    if (child < 0)
        return "fork failed";
    if (child == 0) {
        execl(program.c_str(), argv0.c_str(), "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Before exec the child still shows this program's command line.
    ProcessEntry entry;
    Qor::Test::pollUntil([&] {
        entry = ProcessTable::system()->find(child);
        return !entry.name.empty() && entry.name != "platform_tests";
    });
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return entry.name;
}

} // namespace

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
    Qor::Test::pollUntil([&] {
        entry = ProcessTable::system()->find(child);
        return entry.name == longName;
    });
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    EXPECT_EQ(longName, entry.name);
    EXPECT_EQ(ProcessTable::currentPid(), entry.parentPid);
    // Started after this process, and told apart from it by that.
    const ProcessEntry self = ProcessTable::system()->find(ProcessTable::currentPid());
    EXPECT_GT(self.startTime, 0u);
    EXPECT_GE(entry.startTime, self.startTime);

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

TEST(ProcessTable, RewrittenTitlesNameTheExecutable)
{
    // A folder with a blank in its name holds a real program.
    const std::string folder = Qor::Test::TestEnvironment::current().tmp() + "/My Tools";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, symlink("/bin/sleep", (folder + "/napper").c_str()));

    struct Case {
        std::string program;
        std::string argv0;
        std::string name;
    };
    const Case cases[] = {
        {"/bin/sleep", "nginx: master process /usr/sbin/nginx -c /etc/nginx/nginx.conf", "sleep"},
        {"/bin/sleep", "/opt/browser/browser --type=renderer --handle=3/7", "sleep"},
        {"/bin/sleep", "worker process", "sleep"},
        {folder + "/napper", folder + "/napper", "napper"}, // a real path with a blank
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.name, nameUnder(c.program, c.argv0)) << c.argv0;
}
