#pragma once

#include <Qor/Platform/ProcessRunner.h>

namespace Qor::Platform {

// The runner of Linux: posix_spawn with a pipe for a run (so a program that cannot be started
// is reported at once), a double fork for a detached start.
class PosixProcessRunner : public ProcessRunner {
public:
    std::unique_ptr<RunningProcess> start(const std::string& program,
                                          const std::vector<std::string>& arguments) override;
    int startDetached(const std::string& program, const std::vector<std::string>& arguments) override;
};

} // namespace Qor::Platform
