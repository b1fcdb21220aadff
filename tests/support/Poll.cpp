#include "Poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>

namespace Qor::Test {

struct WatchedProcess::Watch {
    int pid;
    std::function<std::string()> lastOutput;
    bool reported = false;
};

namespace {

std::mutex watchesMutex;
std::vector<std::shared_ptr<WatchedProcess::Watch>> watches;

// How the process ended, or nothing while it runs. A child is looked at without being reaped
// (its owner waits for it and reads its status too); another process only shows it is gone.
std::optional<std::string> howItEnded(int pid)
{
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        if (info.si_pid == 0)
            return std::nullopt;
        if (info.si_code == CLD_EXITED)
            return "exited with status " + std::to_string(info.si_status);
        return "was ended by signal " + std::to_string(info.si_status) + " (" + strsignal(info.si_status) + ")";
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return std::string("is gone (reaped elsewhere: its status unknown here)");
    return std::nullopt;
}

} // namespace

WatchedProcess::WatchedProcess(int pid, std::function<std::string()> lastOutput)
    : watch_(std::make_shared<Watch>(Watch{pid, std::move(lastOutput)}))
{
    std::lock_guard<std::mutex> l(watchesMutex);
    watches.push_back(watch_);
}

WatchedProcess::~WatchedProcess()
{
    std::lock_guard<std::mutex> l(watchesMutex);
    watches.erase(std::remove(watches.begin(), watches.end(), watch_), watches.end());
}

bool watchedProcessesRun()
{
    std::vector<std::shared_ptr<WatchedProcess::Watch>> now;
    {
        std::lock_guard<std::mutex> l(watchesMutex);
        now = watches;
    }
    bool allRun = true;
    for (const auto& w : now) {
        const auto ended = howItEnded(w->pid);
        if (!ended)
            continue;
        allRun = false;
        {
            std::lock_guard<std::mutex> l(watchesMutex);
            if (std::exchange(w->reported, true))
                continue;
        }
        const std::string output = w->lastOutput ? w->lastOutput() : std::string();
        ADD_FAILURE() << "the process " << w->pid << " that the wait hangs on " << *ended
                      << (output.empty() ? std::string(", writing nothing") : ", writing last:\n" + output);
    }
    return allRun;
}

std::chrono::milliseconds timeLeft(std::chrono::seconds margin)
{
    using namespace std::chrono;
    // Outside a test (a suite's set-up): from the program's start.
    static const auto inicioDoPrograma = system_clock::now();
    const testing::TestInfo* teste = testing::UnitTest::GetInstance()->current_test_info();
    const auto inicio = teste ? system_clock::time_point(milliseconds(teste->result()->start_timestamp()))
                              : inicioDoPrograma;
    const auto resta = duration_cast<milliseconds>(inicio + seconds(KEYHUB_TEST_LIMIT_SECONDS) - margin
                                                   - system_clock::now());
    return std::max(resta, milliseconds(0));
}

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (auto pause = std::chrono::milliseconds(1);;
         pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        if (condition())
            return true;
        if (!watchedProcessesRun() || std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(pause);
    }
}

} // namespace Qor::Test
