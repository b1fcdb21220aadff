/*
 * Builds the shared parts of running programs on top of start(), startDetached() and the
 * RunningProcess that start() returns. run() waits for the program and gathers its result; the
 * elevated forms first work out a command line, then hand it to run() or startDetached(). The
 * special kinds of start defined here refuse with ENOSYS, so a caller gets an exception and not a
 * null pointer. The runner in use process-wide is reached and swapped through the Seam.
 */
#include <Qor/Platform/ProcessRunner.h>

#include <Qor/Platform/Interruption.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessTable.h>

#include "Seam.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace Qor::Platform {

RunningProcess::~RunningProcess() = default;

// The interruption is looked at once, before the wait: one raised already means wait() is not
// called. False therefore stands for an interruption as well as for a wait() that answered false.
bool RunningProcess::waitInterruptible(std::optional<std::chrono::milliseconds> limit,
                                       const Interruption& interruption)
{
    return !interruption.raised() && wait(limit);
}

// The limit is dropped here, which is why outputExceeded() below answers false whatever was asked.
void RunningProcess::limitOutput(std::size_t) {}

bool RunningProcess::outputExceeded() const
{
    return false;
}

DetachedOutput::~DetachedOutput() = default;

ProcessRunner::~ProcessRunner() = default;

std::unique_ptr<DetachedOutput> ProcessRunner::startDetachedWithOutput(const std::string& program,
                                                                       const std::vector<std::string>&,
                                                                       const std::string&)
{
    throw PlatformError(ENOSYS, "cannot read the output of " + program + " started detached");
}

std::unique_ptr<DetachedOutput> ProcessRunner::startDetachedAnswering(const std::string& program,
                                                                      const std::vector<std::string>&,
                                                                      const std::vector<std::string>&,
                                                                      const std::string&)
{
    throw PlatformError(ENOSYS, "cannot start " + program + " on a channel of its own");
}

std::unique_ptr<RunningProcess> ProcessRunner::startWithInput(const std::string& program,
                                                              const std::vector<std::string>&,
                                                              const std::string&)
{
    throw PlatformError(ENOSYS, "cannot give standard input to " + program);
}

int ProcessRunner::startDetachedAs(const ProcessLaunch& launch)
{
    throw PlatformError(ENOSYS, "cannot start " + launch.executable + " as its user");
}

ProcessResult ProcessRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                 std::optional<std::chrono::milliseconds> timeLimit)
{
    std::unique_ptr<RunningProcess> process = start(program, arguments);
    ProcessResult result;
    result.finished = process->wait(timeLimit);
    // Ended before its output is read. A program still running when a limit of 100 ms passes gives
    // finished false, exit code -1 and whatever output() then returns, so finished has to be read
    // before exitCode.
    if (!result.finished)
        process->terminate();
    result.exitCode = result.finished ? process->exitCode() : -1;
    result.output = process->output();
    return result;
}

namespace {

// The command line that runs the program with administrative rights, and how it gets them.
std::vector<std::string> elevatedCommand(const std::string& program, const std::vector<std::string>& arguments,
                                         ProcessRunner::Elevation& elevation)
{
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    if (::geteuid() == 0) {
        elevation = ProcessRunner::Elevation::AlreadyElevated;
        return all;
    }
    const char* elevate = std::getenv("KEYHUB_ELEVATE");
    if (elevate && *elevate) {
        elevation = ProcessRunner::Elevation::Elevated;
        // The variable's whole value becomes one element and is not split at spaces: with the
        // value "up", program "a" and argument "b" give "up", "a", "b".
        all.insert(all.begin(), elevate);
        return all;
    }
    // The plain command is still returned and both callers start it as it is, so only the
    // elevation tells that no rights were gained.
    elevation = ProcessRunner::Elevation::NotAvailable;
    return all;
}

} // namespace

ProcessRunner::ElevatedStart ProcessRunner::startElevated(const std::string& program,
                                                          const std::vector<std::string>& arguments)
{
    ElevatedStart started;
    const std::vector<std::string> command = elevatedCommand(program, arguments, started.elevation);
    // The command holds at least the program, so front() and begin() + 1 are valid even without
    // arguments.
    started.pid = startDetached(command.front(), {command.begin() + 1, command.end()});
    return started;
}

ProcessResult ProcessRunner::runElevated(const std::string& program, const std::vector<std::string>& arguments,
                                         std::chrono::milliseconds timeLimit, Elevation& elevation)
{
    // The elevation is set before the program starts, so the caller's variable is filled in even
    // where run() throws.
    const std::vector<std::string> command = elevatedCommand(program, arguments, elevation);
    return run(command.front(), {command.begin() + 1, command.end()}, timeLimit);
}

std::shared_ptr<ProcessRunner> ProcessRunner::system()
{
    return Seam<ProcessRunner>::get();
}

void ProcessRunner::replace(std::shared_ptr<ProcessRunner> runner)
{
    Seam<ProcessRunner>::replace(std::move(runner));
}

} // namespace Qor::Platform
