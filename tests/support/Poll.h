#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Qor::Test {

// What is left, less the margin, of the limit the run gives the test that runs now (the one
// CTest gives each test): the bound of a wait for something that must come, however starved the
// machine. A wait that reaches it fails the test with its own message; the margin leaves the
// watchdog room to save what hung. KEYHUB_TEST_LIMIT_SECONDS in the environment may shorten the
// limit (for the harness's own tests).
std::chrono::milliseconds timeLeft(std::chrono::seconds margin = std::chrono::seconds(60));

// Checks a condition every few milliseconds until it holds or the limit passes; answers whether
// it held. A fixed limit only where the condition may rightly never hold. It ends, false, as
// soon as a watched process is gone or stopped (see WatchedProcess). A wait that reaches the
// run's limit fails the test, naming the state of each watched process.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = timeLeft());

// A process the test's waits hang on (the program showing the window they read). While it is
// watched, every wait built on pollUntil ends as soon as it is gone or stopped (a stopped
// process answers nothing until continued, which no test does), rather than at the run's limit:
// the first one fails the test, naming how it ended and what it wrote last (lastOutput, when
// given); the later ones end at once. Its owner still reaps it: the watch only looks.
class WatchedProcess {
public:
    explicit WatchedProcess(int pid, std::function<std::string()> lastOutput = {});
    ~WatchedProcess();
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;

    // Whether it still runs; the first time it is found gone or stopped, the test fails as
    // above. Its owner asks before it ends the process itself: an end the process came to by
    // itself is a failure wherever the test stands.
    bool runs();

    struct Watch;

private:
    std::shared_ptr<Watch> watch_;
};

// Whether every watched process still runs; the first time one is found gone or stopped, the
// test fails with its exit status and its last output. Every read of a watched process's window
// and every key step asks it, so that what a process gone left behind is never taken for an
// answer.
bool watchedProcessesRun();

// The harness's fault hook, for the tests of the harness itself: the newest watched process is
// ended at a chosen moment as a fault of its own would end it, as KEYHUB_TEST_FIM_DO_FILHO
// says: "<moment> <n> <end>", the n-th time the moment comes ("leitura": a read of a window is
// about to be made; "tecla": keys were handled; "linha": a line waited for came; "dialogo": the
// bridge started a dialog process, which shows no window yet), the end one
// of KILL, SEGV, STOP or SAIDA (the child program's own exit with status 3, on SIGUSR1). The
// moments call momentoDoFilho; nothing happens when the variable is not set.
void momentoDoFilho(const std::string& momento);
// Ends the newest watched process so, and returns once its end shows (unreported: the waits
// and its owner report it).
void falhaDoFilho(const std::string& fim);

} // namespace Qor::Test
