#include <Qor/Platform/ProcessRunner.h>

#include "Seam.h"

namespace Qor::Platform {

RunningProcess::~RunningProcess() = default;

ProcessRunner::~ProcessRunner() = default;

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

std::shared_ptr<ProcessRunner> ProcessRunner::system()
{
    return Seam<ProcessRunner>::get();
}

void ProcessRunner::replace(std::shared_ptr<ProcessRunner> runner)
{
    Seam<ProcessRunner>::replace(std::move(runner));
}

} // namespace Qor::Platform
