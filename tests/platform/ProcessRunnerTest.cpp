#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/ProcessTable.h>

#include <ChildProcess.h>
#include <Poll.h>
#include <PlatformErrorCode.h>
#include <RecordingRunner.h>
#include <ScopedEnv.h>
#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

using namespace Qor::Platform;
using namespace std::chrono_literals;

namespace {

// True when this process has a child that has ended but was not reaped.
bool haveUnreapedChild()
{
    for (const ProcessEntry& e : ProcessTable::system()->snapshot()) {
        if (e.parentPid != ProcessTable::currentPid())
            continue;
        const std::string stat = Qor::Test::readFile("/proc/" + std::to_string(e.pid) + "/stat");
        if (stat.find(") Z") != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

TEST(ProcessRunner, RunsWithArgumentsAsGivenAndCapturesOutput)
{
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string output;
        int exitCode;
    };
    const Case cases[] = {
        {"echo", {"hello"}, "hello\n", 0},
        // No shell in between: blanks, quotes, variables and separators stay in their argument.
        {"printf", {"%s|", "a b", "$HOME", ";ls", "'q'", "*"}, "a b|$HOME|;ls|'q'|*|", 0},
        {"sh", {"-c", "echo out; echo err >&2; exit 3"}, "out\n", 3},
        {"/bin/sh", {"-c", "kill -TERM $$"}, "", 128 + SIGTERM},
        {"cat", {}, "", 0}, // standard input is empty, not ours
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const ProcessResult r = ProcessRunner::system()->run(c.program, c.args, 10s);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(c.exitCode, r.exitCode);
        EXPECT_EQ(c.output, r.output);
    }
}

TEST(ProcessRunner, LargeOutputDoesNotBlockTheChild)
{
    // A child blocked on a full pipe would still be there at the limit (a bound for a loaded
    // machine): it ends by itself only when the output is read while it writes.
    const ProcessResult r = ProcessRunner::system()->run("head", {"-c", "1048576", "/dev/zero"}, 60s);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(1048576u, r.output.size());
}

TEST(ProcessRunner, StandardInputIsFedWhileTheOutputIsRead)
{
    const auto runner = ProcessRunner::system();
    std::string input(1 << 20, '\0');
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<char>(i * 131 % 251);

    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        // Both directions larger than a pipe: the echo only ends when both are served together.
        {"cat", {}, input, input},
        // A program that never reads its input: no SIGPIPE here, the rest is dropped.
        {"sh", {"-c", "echo gone"}, input, "gone\n"},
        {"sh", {"-c", "head -c 5; echo; exit 4"}, input, input.substr(0, 5) + "\n"},
        {"wc", {"-c"}, "", "0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.back()));
        std::unique_ptr<RunningProcess> p = runner->startWithInput(c.program, c.args, c.input);
        ASSERT_TRUE(p->wait(20s));
        EXPECT_EQ(c.output.size(), p->output().size());
        EXPECT_TRUE(c.output == p->output());
    }
}

TEST(ProcessRunner, TimeLimitKillsAndReaps)
{
    // The shell starts a sleep of its own and reports its pid. On a loaded machine the shell
    // may not get that far within the limit: a longer one is tried then.
    ProcessResult r;
    std::chrono::milliseconds limit{};
    std::chrono::steady_clock::duration took{};
    for (const std::chrono::milliseconds l : {500ms, 5000ms, 20000ms}) {
        limit = l;
        const auto start = std::chrono::steady_clock::now();
        r = ProcessRunner::system()->run("sh", {"-c", "sleep 120 & echo $!; wait"}, limit);
        took = std::chrono::steady_clock::now() - start;
        if (!r.output.empty())
            break;
    }
    EXPECT_FALSE(r.finished);
    ASSERT_FALSE(r.output.empty());
    const int grandchild = std::stoi(r.output);
    // The sleep went with the shell (gone, or a zombie left to init).
    std::string state;
    EXPECT_TRUE(Qor::Test::pollUntil([&] {
        try {
            state = Qor::Test::readFile("/proc/" + std::to_string(grandchild) + "/stat");
        } catch (const std::exception&) {
            state.clear();
        }
        return state.empty() || state.find(") Z") != std::string::npos;
    })) << state;
    EXPECT_GE(took, limit - 50ms);
    // At the limit, not at the end of the sleep that still held the output open.
    EXPECT_LT(took, limit + 60s);
    EXPECT_FALSE(haveUnreapedChild());
    errno = 0;
    EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG)); // nothing left to wait for
    EXPECT_EQ(ECHILD, errno);
}

TEST(ProcessRunner, HandleWaitsAgainAndTerminates)
{
    const auto runner = ProcessRunner::system();
    // The program goes on only once the test has seen its first line.
    const std::string go = Qor::Test::TestEnvironment::current().tmp() + "/handle-go";
    std::filesystem::remove(go);
    std::unique_ptr<RunningProcess> slow = runner->start(
        "sh", {"-c", "echo one; while [ ! -e \"$0\" ]; do sleep 0.01; done; echo two", go});
    EXPECT_FALSE(slow->wait(10ms));
    EXPECT_TRUE(Qor::Test::pollUntil([&] {
        slow->wait(10ms);
        return slow->output() == "one\n";
    })) << slow->output();
    EXPECT_FALSE(slow->finished());
    Qor::Test::writeFile(go, "");
    EXPECT_TRUE(slow->wait(std::nullopt));
    EXPECT_EQ("one\ntwo\n", slow->output());
    EXPECT_EQ(0, slow->exitCode());

    std::unique_ptr<RunningProcess> stuck = runner->start("sleep", {"30"});
    const int pid = stuck->pid();
    EXPECT_FALSE(stuck->wait(50ms));
    stuck->terminate();
    EXPECT_FALSE(stuck->finished());
    EXPECT_EQ(0, ProcessTable::system()->find(pid).pid); // killed and reaped

    // Dropping the handle of a running program ends it too.
    int dropped = runner->start("sleep", {"30"})->pid();
    EXPECT_EQ(0, ProcessTable::system()->find(dropped).pid);
}

TEST(ProcessRunner, ProgramEndsWhileAProcessItStartedHoldsTheOutput)
{
    // The shell answers, leaves a child that keeps the pipe open until told, and exits.
    const std::string release = Qor::Test::TestEnvironment::current().tmp() + "/linger-release";
    std::filesystem::remove(release);
    std::unique_ptr<RunningProcess> p = ProcessRunner::system()->start(
        "sh", {"-c", "echo answer; (while [ ! -e \"$0\" ]; do sleep 0.01; done) & echo $!; exit 3", release});
    // Bounded only so that a wait for the pipe's end fails instead of hanging.
    const bool ended = p->wait(std::chrono::seconds(30));
    const int filho = ended && p->output().size() > 7 ? std::stoi(p->output().substr(7)) : 0;
    const bool lingering = filho != 0 && ProcessTable::system()->find(filho).pid != 0;
    Qor::Test::writeFile(release, "");
    // The child holds the test's standard error: it must see the file before the test's folder
    // goes, or the test runner waits on that pipe for good.
    if (lingering) {
        EXPECT_TRUE(Qor::Test::pollUntil([&] { return ProcessTable::system()->find(filho).pid == 0; }));
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(3, p->exitCode());
    EXPECT_EQ("answer\n", p->output().substr(0, 7));
    EXPECT_TRUE(lingering) << "the child it left is not ended with it";
    EXPECT_FALSE(haveUnreapedChild());
}

TEST(ProcessRunner, OutputLimitStopsTheReadingAtOnce)
{
    const std::size_t limit = 256 * 1024;
    struct Case {
        std::vector<std::string> args;
        bool exceeded;
    };
    const Case cases[] = {
        {{"-c", "exec cat /dev/zero"}, true},
        {{"-c", "head -c " + std::to_string(limit) + " /dev/zero"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::unique_ptr<RunningProcess> p = ProcessRunner::system()->start("sh", c.args);
        p->limitOutput(limit);
        EXPECT_EQ(!c.exceeded, p->wait(std::nullopt));
        EXPECT_EQ(c.exceeded, p->outputExceeded());
        EXPECT_EQ(limit, p->output().size());
    }
}

TEST(ProcessRunner, MissingProgramIsReportedAtStart)
{
    for (const std::string program : {"keyhub-no-such-program", "/nonexistent/tool"}) {
        try {
            ProcessRunner::system()->run(program, {}, 1s);
            ADD_FAILURE() << program << " started";
        } catch (const PlatformError& e) {
            EXPECT_EQ(ENOENT, e.code()) << program;
        }
        EXPECT_THROW(ProcessRunner::system()->startDetached(program, {}), PlatformError);
    }
}

TEST(ProcessRunner, DetachedStartLeavesNoChild)
{
    const std::string marker = Qor::Test::TestEnvironment::current().tmp() + "/detached.out";
    std::filesystem::remove(marker);
    std::filesystem::remove(marker + ".done");
    // It stays until the test has looked at it (at most ten seconds).
    const int pid = ProcessRunner::system()->startDetached(
        "sh", {"-c", "echo $$ > \"$0\"; i=0; while [ ! -e \"$0.done\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done",
               marker});
    ASSERT_GT(pid, 0);
    // It runs on its own: not our child, in a session of its own.
    EXPECT_NE(ProcessTable::currentPid(), ProcessTable::system()->find(pid).parentPid);
    ASSERT_TRUE(Qor::Test::pollUntil([&] {
        return std::filesystem::exists(marker) && Qor::Test::readFile(marker) == std::to_string(pid) + "\n";
    }));
    EXPECT_NE(::getsid(0), ::getsid(pid));
    Qor::Test::writeFile(marker + ".done", "");
    errno = 0;
    EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

// A host that takes its children's ends itself may take the middle process of a detached start
// before the start does: the start still reads the middle process's report and answers the
// program's pid.
TEST(ProcessRunner, ADetachedStartAnswersWhenTheHostReapsEveryChild)
{
    for (const Qor::Test::ReapingHost& h : Qor::Test::reapingHosts()) {
        const int code = Qor::Test::runInChildProcess([&] {
            h.prepare();
            for (int i = 0; i < 20; ++i)
                if (ProcessRunner::system()->startDetached("sh", {"-c", "exit 0"}) <= 0)
                    return 1;
            return 0;
        });
        EXPECT_EQ(0, code) << h.name;
    }
}

namespace {

// A process that another thread of the host forks in the middle of a detached start (here, as
// the start's own fork runs its handlers): it inherits what the start has open at that moment
// and lives until the test lets it go.
std::atomic<bool> g_forkMeanwhile{false};
int g_letGo = -1;
std::atomic<int> g_forkedMeanwhile{0};

void forkMeanwhile()
{
    if (!g_forkMeanwhile.exchange(false))
        return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        char byte;
        (void)!::read(g_letGo, &byte, 1);
        _exit(0);
    }
    g_forkedMeanwhile = pid;
}

// The next fork of this process, from any thread, forks such a process too, which waits for a
// byte on `letGo`. Registered anew each time, after the runner's own handlers, so that it runs
// before them (newest first), while they hold none of their locks.
void forkAProcessMeanwhile(int letGo)
{
    (void)ProcessRunner::system();
    ForkHandlers::add(&forkMeanwhile, nullptr, nullptr);
    g_letGo = letGo;
    g_forkedMeanwhile = 0;
    g_forkMeanwhile = true;
}

} // namespace

// A detached start returns once its program runs, while a process forked meanwhile by another
// thread of the host, which holds whatever the start had open, still lives.
TEST(ProcessRunner, ADetachedStartReturnsWhileAProcessForkedMeanwhileLives)
{
    int letGo[2];
    ASSERT_EQ(0, ::pipe(letGo));
    forkAProcessMeanwhile(letGo[0]);
    std::atomic<int> started{0};
    std::thread start([&] { started = ProcessRunner::system()->startDetached("sh", {"-c", "exit 0"}); });
    EXPECT_TRUE(Qor::Test::pollUntil([&] { return started != 0; }));
    const int forked = g_forkedMeanwhile;
    EXPECT_GT(forked, 0);
    EXPECT_TRUE(forked > 0 && ::kill(forked, 0) == 0) << "the process forked meanwhile ended before the start returned";
    (void)!::write(letGo[1], "x", 1);
    start.join();
    if (forked > 0)
        ::waitpid(forked, nullptr, 0);
    ::close(letGo[0]);
    ::close(letGo[1]);
    EXPECT_GT(started, 0);
}

// The same for a detached program whose output its starter reads: the program's last line and
// its end are read while the process forked meanwhile, which holds the output's write end, lives.
TEST(ProcessRunner, ADetachedProgramsEndIsReadWhileAProcessForkedMeanwhileHoldsItsOutput)
{
    int letGo[2];
    ASSERT_EQ(0, ::pipe(letGo));
    forkAProcessMeanwhile(letGo[0]);
    auto output = ProcessRunner::system()->startDetachedWithOutput("sh", {"-c", "echo fim"});
    const int forked = g_forkedMeanwhile;
    std::string line;
    EXPECT_EQ(DetachedOutput::Read::Line, output->readLine(line, Qor::Test::timeLeft()));
    EXPECT_EQ("fim", line);
    EXPECT_EQ(DetachedOutput::Read::Closed, output->readLine(line, Qor::Test::timeLeft()));
    EXPECT_TRUE(forked > 0 && ::kill(forked, 0) == 0) << "the process forked meanwhile ended before the output's end was read";
    (void)!::write(letGo[1], "x", 1);
    if (forked > 0)
        ::waitpid(forked, nullptr, 0);
    ::close(letGo[0]);
    ::close(letGo[1]);
}

// A detached program that tells its starter how its work ended: its lines are read one at a
// time, its end is the end of its output, and it outlives a starter that stopped reading.
TEST(ProcessRunner, DetachedStartWithOutputIsReadLineByLineAndOutlivesItsReader)
{
    const std::string marker = Qor::Test::TestEnvironment::current().tmp() + "/detached-output";
    std::filesystem::remove(marker);
    std::filesystem::remove(marker + ".go");
    // Ignores SIGPIPE as a program that outlives its reader must, and says when it is done.
    const char* const script = "trap '' PIPE; echo uma; printf 'duas'; echo; "
                               "i=0; while [ ! -e \"$0.go\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; "
                               "echo tres; echo fim > \"$0\"";
    auto output = ProcessRunner::system()->startDetachedWithOutput("sh", {"-c", script, marker});
    ASSERT_GT(output->pid(), 0);
    EXPECT_NE(::getsid(0), ::getsid(output->pid()));
    std::string line;
    ASSERT_EQ(DetachedOutput::Read::Line, output->readLine(line, 10s));
    EXPECT_EQ("uma", line);
    ASSERT_EQ(DetachedOutput::Read::Line, output->readLine(line, 10s));
    EXPECT_EQ("duas", line);
    EXPECT_EQ(DetachedOutput::Read::Pending, output->readLine(line, 50ms));
    output.reset();
    Qor::Test::writeFile(marker + ".go", "");
    EXPECT_TRUE(Qor::Test::pollUntil([&] {
        return std::filesystem::exists(marker) && Qor::Test::readFile(marker) == "fim\n";
    }));
    errno = 0;
    EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);

    // A program that closes its output before a whole line.
    output = ProcessRunner::system()->startDetachedWithOutput("sh", {"-c", "printf parte"});
    EXPECT_EQ(DetachedOutput::Read::Closed, output->readLine(line, 10s));
    output->terminate(); // ended already: nothing to end

    // A program that hangs is ended by its starter: its output closes.
    output = ProcessRunner::system()->startDetachedWithOutput("sh", {"-c", "echo pronto; exec sleep 600"});
    ASSERT_EQ(DetachedOutput::Read::Line, output->readLine(line, 10s));
    output->terminate();
    EXPECT_EQ(DetachedOutput::Read::Closed, output->readLine(line, 10s));
}

// A detached program handed an input reads it whole from its standard input, then its end, and
// finds it nowhere else; one that cannot start costs its starter no descriptor.
TEST(ProcessRunner, DetachedStartWithOutputHandsItsInputOnStandardInputOnly)
{
    const std::string input = "renovado " + std::string(6000, 's') + "\n";
    auto output = ProcessRunner::system()->startDetachedWithOutput(
        "sh", {"-c", "wc -c; tr '\\0' ' ' < /proc/$$/cmdline; echo; env"}, input);
    std::string line;
    ASSERT_EQ(DetachedOutput::Read::Line, output->readLine(line, 10s));
    EXPECT_EQ(std::to_string(input.size()), line);
    for (;;) {
        const DetachedOutput::Read read = output->readLine(line, 10s);
        ASSERT_NE(DetachedOutput::Read::Pending, read);
        if (read == DetachedOutput::Read::Closed)
            break;
        EXPECT_EQ(std::string::npos, line.find("ssssss")) << line;
    }

    const auto descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    const auto before = descriptors();
    EXPECT_THROW(ProcessRunner::system()->startDetachedWithOutput("/nonexistent/renewal", {}, input), PlatformError);
    EXPECT_EQ(before, descriptors());
}

// A detached program started on a channel of its own finds on its standard output's socket the
// token its standard input starts with (a fresh one each start), then its input; its environment
// holds the variables named and no other of its starter's.
TEST(ProcessRunner, DetachedStartAnsweringHandsTheTokenOnBothEndsAndOnlyTheNamedVariables)
{
    Qor::Test::ScopedEnv ambiente({{"KEYHUB_TEST_VAR", "levada"}, {"KEYHUB_TESTE_VAR", "deixada"}});
    const char* const script = "read entrada; read deixado <&1; "
                               "[ ${#entrada} -eq 64 ] && [ \"$entrada\" = \"$deixado\" ] && echo \"igual $entrada\"; "
                               "cat; env";
    std::vector<std::string> tokens;
    for (int vez = 0; vez < 2; ++vez) {
        auto output = ProcessRunner::system()->startDetachedAnswering("sh", {"-c", script},
                                                                      {"HOME", "KEYHUB_TEST_VAR", "NENHUMA"},
                                                                      "entregue\n");
        EXPECT_NE(::getsid(0), ::getsid(output->pid()));
        std::vector<std::string> linhas;
        std::string line;
        for (;;) {
            const DetachedOutput::Read read = output->readLine(line, 10s);
            ASSERT_NE(DetachedOutput::Read::Pending, read);
            if (read == DetachedOutput::Read::Closed)
                break;
            linhas.push_back(line);
        }
        ASSERT_GE(linhas.size(), 2u);
        ASSERT_EQ(linhas[0].rfind("igual ", 0), 0u) << linhas[0];
        tokens.push_back(linhas[0].substr(6));
        EXPECT_EQ(linhas[1], "entregue");
        std::vector<std::string> variaveis(linhas.begin() + 2, linhas.end());
        std::sort(variaveis.begin(), variaveis.end());
        // The shell adds its working folder.
        variaveis.erase(std::remove_if(variaveis.begin(), variaveis.end(),
                                       [](const std::string& v) { return v.rfind("PWD=", 0) == 0; }),
                        variaveis.end());
        EXPECT_EQ(variaveis, (std::vector<std::string>{"HOME=" + Qor::Test::TestEnvironment::current().home(),
                                                        "KEYHUB_TEST_VAR=levada"}));
    }
    EXPECT_NE(tokens[0], tokens[1]);
    errno = 0;
    EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

TEST(ProcessRunner, ElevatedStartGoesThroughTheElevationCommand)
{
    const bool root = ::geteuid() == 0;
    Qor::Test::RecordingRunner runner;

    std::optional<Qor::Test::ScopedEnv> elevate(std::in_place, "KEYHUB_ELEVATE", "pkexec");
    auto started = runner.startElevated("/opt/app/tool", {"/register", "a b"});
    EXPECT_EQ(started.pid, 4242);
    if (root) {
        EXPECT_EQ(started.elevation, ProcessRunner::Elevation::AlreadyElevated);
        EXPECT_EQ(runner.started, (std::vector<std::string>{"/opt/app/tool", "/register", "a b"}));
    } else {
        EXPECT_EQ(started.elevation, ProcessRunner::Elevation::Elevated);
        EXPECT_EQ(runner.started, (std::vector<std::string>{"pkexec", "/opt/app/tool", "/register", "a b"}));
    }

    elevate.reset();
    runner.started.clear();
    started = runner.startElevated("/opt/app/tool", {"/unregister"});
    EXPECT_EQ(started.elevation,
              root ? ProcessRunner::Elevation::AlreadyElevated : ProcessRunner::Elevation::NotAvailable);
    EXPECT_EQ(runner.started, (std::vector<std::string>{"/opt/app/tool", "/unregister"}));
}

TEST(ProcessRunner, AProcessStartsAgainAsItWasStarted)
{
    // Started as another user (only root may), with an environment of its own and a working
    // folder that is gone: "/" stands in for it.
    auto original = ProcessRunner::system()->start("/usr/bin/env", {"-i", "MARCA=1", "/bin/sleep", "30"});
    const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
    std::optional<ProcessLaunch> launch;
    ASSERT_TRUE(Qor::Test::pollUntil([&] {
        launch = ProcessTable::system()->launchOf(original->pid());
        return launch && launch->executable == sleep;
    })) << (launch ? launch->executable : "no launch");
    EXPECT_EQ((std::vector<std::string>{"30"}), launch->arguments);
    EXPECT_EQ((std::vector<std::string>{"MARCA=1"}), launch->environment);
    original->terminate();

    const bool root = ::geteuid() == 0;
    launch->uid = root ? 65534 : static_cast<int>(::geteuid());
    launch->gid = root ? 65534 : static_cast<int>(::getegid());
    launch->workingFolder = Qor::Test::freshFolder("sumiu");
    std::filesystem::remove(launch->workingFolder);
    const int pid = ProcessRunner::system()->startDetachedAs(*launch);
    std::optional<ProcessLaunch> again;
    ASSERT_TRUE(Qor::Test::pollUntil([&] {
        again = ProcessTable::system()->launchOf(pid);
        return again && again->executable == sleep;
    }));
    EXPECT_EQ(launch->uid, again->uid);
    EXPECT_EQ(launch->gid, again->gid);
    EXPECT_EQ(launch->arguments, again->arguments);
    EXPECT_EQ(launch->environment, again->environment);
    EXPECT_EQ("/", again->workingFolder);
    ::kill(pid, SIGKILL);

    if (!root) {
        launch->uid = 0;
        EXPECT_EQ(EPERM, Qor::Test::platformErrorCode([&] { ProcessRunner::system()->startDetachedAs(*launch); }));
    }
}
