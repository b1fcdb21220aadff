/*
 * Forks children to run test bodies or programs, waits for them, and watches or signals processes
 * through /proc. Children started here leave through _exit or execv, so none returns into the
 * caller's code. Most exit codes pass through waitFor, which folds death by a signal into the same
 * int. A started child stays a zombie until one of the waiting or killing functions collects it,
 * which must happen once per pid. The /proc readers take a momentary look, so stopping, continuing
 * and bounded waiting repeat theirs through pollUntil.
 */
#include "ChildProcess.h"

#include "Poll.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

namespace Qor::Test {

namespace {

// Runs the body on a new thread, so it gets fresh thread_local variables instead of those of the
// thread that forked. _exit skips the static destructors and atexit handlers inherited from the
// parent.
[[noreturn]] void runChild(const std::function<int()>& body)
{
    int code = 99;
    std::thread worker([&] {
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
    });
    worker.join();
    _exit(code);
}

// Reaps the child. An exit with 3 gives 3, while death by SIGKILL (9) gives 128 + 9 = 137.
int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// How many threads of the process are in the stopped state ("T" after the name in each thread's
// stat line), and how many there are; {0, 0} for a process that is gone.
std::pair<int, int> stoppedThreads(int pid)
{
    int stopped = 0, all = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "stat");
        const std::string line((std::istreambuf_iterator<char>(in)), {});
        // The name may hold blanks and parentheses: the state follows the last ") ".
        const auto end = line.rfind(") ");
        // A thread that ended after the directory was listed leaves an empty line; it counts
        // neither as stopped nor as present.
        if (end == std::string::npos || end + 2 >= line.size())
            continue;
        ++all;
        if (line[end + 2] == 'T')
            ++stopped;
    }
    return {stopped, all};
}

// Whether a thread of the process (tid 0: any of its threads) sleeps in one of the system calls:
// the first field of a thread's syscall file is the number of the call it sleeps in.
bool sleepsIn(int pid, int tid, std::initializer_list<long> calls)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        if (tid != 0 && task.path().filename() != std::to_string(tid))
            continue;
        std::ifstream in(task.path() / "syscall");
        long number = -1;
        // The file of a running thread holds a word instead of a number, so the extraction must
        // succeed before the number is compared.
        if (in >> number && std::find(calls.begin(), calls.end(), number) != calls.end())
            return true;
    }
    return false;
}

} // namespace

bool stopProcess(int pid, std::chrono::milliseconds limit)
{
    if (::kill(pid, SIGSTOP) != 0)
        return false;
    return pollUntil(
        [pid] {
            const auto [stopped, all] = stoppedThreads(pid);
            // A process that is gone yields {0, 0}; without the first test, 0 == 0 would pass for
            // stopped.
            return all > 0 && stopped == all;
        },
        limit);
}

bool continueProcess(int pid, std::chrono::milliseconds limit)
{
    if (::kill(pid, SIGCONT) != 0)
        return false;
    return pollUntil([pid] { return stoppedThreads(pid).first == 0; }, limit);
}

int runInChildProcess(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        runChild(body);
    return waitFor(pid);
}

int startChildProcess(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        runChild(body);
    return pid;
}

// Returns the pid of the outer child, without waiting. Code 97 means the namespaces could not be
// set up, 99 that the body threw.
int startInNamespaces(int flags, const std::function<int()>& body)
{
    const auto run = [&] {
        try {
            return body();
        } catch (...) {
            return 99;
        }
    };
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid != 0)
        return pid;
    if (::unshare(flags) != 0)
        _exit(97);
    // Makes the mounts private first, so that what is mounted in the new namespace does not
    // propagate back to the one it was copied from.
    if ((flags & CLONE_NEWNS) != 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(97);
    if ((flags & CLONE_NEWPID) == 0)
        _exit(run());
    // unshare with CLONE_NEWPID leaves the caller in its old pid namespace; only its children
    // enter the new one, so the body needs a second fork and runs there as pid 1.
    const pid_t inner = fork();
    if (inner == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The inherited /proc still describes the old pid namespace. It is replaced only inside a
        // mount namespace of its own, or the new mount would cover the one others use.
        if ((flags & CLONE_NEWNS) != 0 && ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
            _exit(97);
        _exit(run());
    }
    // The outer child passes the inner result on: an inner exit with 5 becomes its own exit with
    // 5.
    _exit(inner < 0 ? 97 : waitFor(inner));
}

// Returns the raw wait status, to be read with WIFEXITED and its kin: an exit with 3 comes back as
// 768. A failed fork gives -1. The first argument must be a path, since execv does not search
// PATH.
int runProgram(const std::vector<std::string>& argumentos, const std::string& saida,
               const std::function<int()>& prepara)
{
    std::vector<char*> argv;
    for (const std::string& a : argumentos)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::open(saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0)
            _exit(126);
        // Runs after the redirection, so what it prints also lands in the output file; a nonzero
        // result ends the child before the program starts.
        if (prepara)
            if (const int codigo = prepara(); codigo != 0)
                _exit(codigo);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 ? status : -1;
}

// Lists only children forked by the process's main thread, because the kernel keeps this list per
// thread.
std::vector<int> childrenOf(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<int> children;
    for (int child = 0; in >> child;)
        children.push_back(child);
    return children;
}

// User plus system time of the whole process in clock ticks, or -1 when its stat line cannot be
// read.
long cpuTicks(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(in)), {});
    // After the name: state, then ten fields before utime and stime.
    const auto end = line.rfind(") ");
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(end + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

int waitForChildProcess(int pid)
{
    return waitFor(pid);
}

// Either way the child is reaped on return: on time its code is given, past the limit it is killed
// and its status dropped.
std::optional<int> waitForChildProcess(int pid, std::chrono::milliseconds limit)
{
    if (pollUntil([pid] { return childProcessEnded(pid); }, limit))
        return waitFor(pid);
    killChildProcess(pid, SIGKILL);
    return std::nullopt;
}

bool childProcessEnded(int pid)
{
    siginfo_t info{};
    // WNOWAIT leaves the ended child waitable, so a later waitFor still gets its status. With
    // WNOHANG and nothing ended, the call succeeds too, and si_pid stays 0.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool sleepsInPoll(int pid, int tid)
{
    return sleepsIn(pid, tid, {SYS_poll, SYS_ppoll});
}

bool sleepsInTimedSleep(int pid, int tid)
{
    return sleepsIn(pid, tid, {SYS_nanosleep, SYS_clock_nanosleep});
}

bool sleepsInFutex(int pid, int tid)
{
    return sleepsIn(pid, tid, {SYS_futex});
}

std::optional<long> pollBoundOf(int pid, int tid)
{
    // The call's number, then its arguments in hexadecimal: the descriptors, their count, the
    // bound (an int).
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string fds, count;
    unsigned long bound = 0;
    if (!(in >> number) || number != SYS_poll || !(in >> fds >> count >> std::hex >> bound))
        return std::nullopt;
    // Narrowing to 32 bits first restores the sign: 0xffffffff becomes -1, poll's endless wait.
    return static_cast<int>(static_cast<unsigned int>(bound));
}

// Two readings that differ show that the thread gave up the processor by itself in between.
long sleepsSoFar(int pid, int tid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    const std::string name = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, name.size(), name) == 0)
            return std::stol(line.substr(name.size()));
    return -1;
}

// Blocks until the child ends, so the signal must be one that ends it.
int killChildProcess(int pid, int signal)
{
    ::kill(pid, signal);
    return waitFor(pid);
}

const std::vector<ReapingHost>& reapingHosts()
{
    static const std::vector<ReapingHost> hosts = {
        {"ignores SIGCHLD", [] { std::signal(SIGCHLD, SIG_IGN); }},
        {"reaps its own children in a SIGCHLD handler",
         [] {
             struct sigaction sa;
             std::memset(&sa, 0, sizeof sa);
             sa.sa_handler = [](int) {
                 const int e = errno;
                 // Several children ending close together may raise a single SIGCHLD, hence the
                 // loop; errno is restored because the handler can interrupt code about to read
                 // it.
                 while (::waitpid(-1, nullptr, WNOHANG) > 0) {
                 }
                 errno = e;
             };
             sigemptyset(&sa.sa_mask);
             sa.sa_flags = SA_RESTART;
             sigaction(SIGCHLD, &sa, nullptr);
         }},
        {"reaps every child on a thread of its own",
         [] {
             // A child that lives as long as the host keeps the reaper's wait from ending empty.
             int keep[2];
             if (::pipe(keep) != 0)
                 _exit(2);
             // This child blocks until the write end closes, which the host leaves open for its
             // lifetime. It closes its own copy, which would otherwise keep the read from ever
             // ending.
             if (::fork() == 0) {
                 char byte;
                 ::close(keep[1]);
                 (void)!::read(keep[0], &byte, 1);
                 _exit(0);
             }
             ::close(keep[0]);
             std::thread([] {
                 while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
                 }
             }).detach();
         }},
    };
    return hosts;
}

// Starts the bodies as nearly together as possible; the codes come back in index order, not in
// order of ending.
std::vector<int> runInChildProcesses(int n, const std::function<int(int)>& body)
{
    // The children block on reading a pipe until the parent closes its end.
    int go[2];
    if (pipe(go) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        pid_t pid = fork();
        if (pid < 0)
            break;
        if (pid == 0) {
            // Each child must drop its write end, or its read would never see the end of the pipe.
            close(go[1]);
            char c;
            while (read(go[0], &c, 1) > 0) {
            }
            close(go[0]);
            runChild([&] { return body(i); });
        }
        pids.push_back(pid);
    }
    close(go[0]);
    // Closing the last write end releases the children at once. After a failed fork, those already
    // started are still released and reaped before the throw.
    close(go[1]);
    std::vector<int> codes;
    for (pid_t pid : pids)
        codes.push_back(waitFor(pid));
    if (static_cast<int>(pids.size()) != n)
        throw std::runtime_error("fork failed");
    return codes;
}

} // namespace Qor::Test
