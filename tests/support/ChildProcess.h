#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Qor::Test {

// Runs body in a forked child process and returns the child's exit code (its return value,
// or 128 + signal). In the child the body runs on a new thread, so that it opens its own
// database sessions and never uses a connection of the parent's threads; the child ends with
// _exit, running no destructor of the parent's objects. An exception in the body exits with 99.
int runInChildProcess(const std::function<int()>& body);

// Starts body in a forked child as runInChildProcess does, without waiting: its process id,
// for killChildProcess.
int startChildProcess(const std::function<int()>& body);
// Sends the signal to a child startChildProcess started and returns its exit code as above.
int killChildProcess(int pid, int signal);
// Waits for a child startChildProcess started to end by itself and returns its exit code as above.
int waitForChildProcess(int pid);
// The same for at most `limit`, for a child that must end by itself: one still there then is
// ended with SIGKILL, and the answer is empty.
std::optional<int> waitForChildProcess(int pid, std::chrono::milliseconds limit);

// Starts body in a forked child of one thread in namespaces of its own (unshare's flags; needs
// root): with CLONE_NEWPID the body runs as the first process of the new namespace, a child of the
// started one that dies with it; with CLONE_NEWNS every mount is private to it, and /proc shows
// its own namespace's processes. The started child's id, for waitForChildProcess and
// killChildProcess; -1 when the namespaces cannot be made. childrenOf tells the body's own id.
int startInNamespaces(int flags, const std::function<int()>& body);
// Runs the program (argumentos[0], a path) in a forked child that dies with the calling
// thread, its standard output and error in the file `saida`, and waits for it; `prepara` runs in
// the child before the program (its environment, its limits), and a non-zero answer ends the
// child with that code. The program's wait status; -1 when no child could be forked.
int runProgram(const std::vector<std::string>& argumentos, const std::string& saida,
               const std::function<int()>& prepara = {});
// The children of a process, as its own namespace numbers them.
std::vector<int> childrenOf(int pid);
// The CPU time the process spent so far (user and system), in clock ticks.
long cpuTicks(int pid);

// Whether the child startChildProcess started has ended, without reaping it.
bool childProcessEnded(int pid);

// Whether a thread of the process (tid 0: any of its threads) sleeps in a wait for descriptors
// (poll): where a waiter that queued for something sleeps until its turn.
bool sleepsInPoll(int pid, int tid = 0);
// The same for a timed sleep (nanosleep): where a loop that tries again sleeps between its tries.
bool sleepsInTimedSleep(int pid, int tid = 0);
// The same for a wait on a lock or a condition (futex): where a thread queued behind another's
// work sleeps until it ends.
bool sleepsInFutex(int pid, int tid = 0);
// How long the poll that the thread sleeps in was asked to wait at most, in milliseconds (-1: no
// bound); none when it does not sleep in poll.
std::optional<long> pollBoundOf(int pid, int tid);
// How many times the thread went to sleep of itself (its voluntary context switches): the same
// count on two reads, with the thread asleep at both, means that it slept through in between.
long sleepsSoFar(int pid, int tid);

// Sends SIGSTOP and waits until every thread of the process shows the stopped state in /proc
// (kill only queues the signal: until then the process still answers whatever comes). SIGCONT
// and the wait until no thread shows it any more. Each answers whether the state came within the
// limit (a bound for a loaded machine).
bool stopProcess(int pid, std::chrono::milliseconds limit = std::chrono::seconds(20));
bool continueProcess(int pid, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Hosts that take their children's ends themselves, each set up by prepare (in a child process of
// the test, so that the test runner's own signal handling stays as it is): SIGCHLD ignored, a
// SIGCHLD handler that reaps every child, a thread of its own that reaps every child.
struct ReapingHost {
    const char* name;
    void (*prepare)();
};
const std::vector<ReapingHost>& reapingHosts();

// Forks n children that wait until all of them exist and then run body(i) at the same time;
// returns their exit codes in order.
std::vector<int> runInChildProcesses(int n, const std::function<int(int)>& body);

} // namespace Qor::Test
