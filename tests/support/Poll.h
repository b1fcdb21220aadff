#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Qor::Test {

// What is left, less the margin, of the limit the run gives the test that runs now (the one
// CTest gives each test): the bound of a wait for something that must come, however starved the
// machine. A wait that reaches it fails the test with its own message; the margin leaves the
// watchdog room to save what hung.
std::chrono::milliseconds timeLeft(std::chrono::seconds margin = std::chrono::seconds(60));

// Checks a condition every few milliseconds until it holds or the limit passes; answers whether
// it held. A fixed limit only where the condition may rightly never hold. It ends, false, as
// soon as a watched process is gone (see WatchedProcess).
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = timeLeft());

// A process the test's waits hang on (the program showing the window they read). While it is
// watched, every wait built on pollUntil ends as soon as it is gone, rather than at the run's
// limit: the first one fails the test, naming how it ended and what it wrote last (lastOutput,
// when given); the later ones end at once. Its owner still reaps it: the watch only looks.
class WatchedProcess {
public:
    explicit WatchedProcess(int pid, std::function<std::string()> lastOutput = {});
    ~WatchedProcess();
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;

    struct Watch;

private:
    std::shared_ptr<Watch> watch_;
};

// Whether every watched process still runs; the first time one is found gone, the test fails
// with its exit status and its last output.
bool watchedProcessesRun();

} // namespace Qor::Test
