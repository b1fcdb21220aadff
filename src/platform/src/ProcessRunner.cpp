#include <Qor/Platform/ProcessRunner.h>

#include <Qor/Platform/PlatformError.h>

#include "Seam.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace Qor::Platform {

RunningProcess::~RunningProcess() = default;

ProcessRunner::~ProcessRunner() = default;

std::unique_ptr<RunningProcess> ProcessRunner::startWithInput(const std::string& program,
                                                              const std::vector<std::string>&,
                                                              const std::string&)
{
    throw PlatformError(ENOSYS, "cannot give standard input to " + program);
}

ProcessResult ProcessRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                 std::optional<std::chrono::milliseconds> timeLimit)
{
    std::unique_ptr<RunningProcess> process = start(program, arguments);
    ProcessResult result;
    result.finished = process->wait(timeLimit);
    if (!result.finished)
        process->terminate();
    result.exitCode = result.finished ? process->exitCode() : -1;
    result.output = process->output();
    return result;
}

ProcessRunner::ElevatedStart ProcessRunner::startElevated(const std::string& program,
                                                          const std::vector<std::string>& arguments)
{
    ElevatedStart started;
    if (::geteuid() == 0) {
        started.elevation = Elevation::AlreadyElevated;
        started.pid = startDetached(program, arguments);
        return started;
    }
    const char* elevate = std::getenv("KEYHUB_ELEVATE");
    if (elevate && *elevate) {
        std::vector<std::string> all{program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        started.elevation = Elevation::Elevated;
        started.pid = startDetached(elevate, all);
        return started;
    }
    started.elevation = Elevation::NotAvailable;
    started.pid = startDetached(program, arguments);
    return started;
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
