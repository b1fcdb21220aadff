#pragma once

#include <Qor/Platform/ProcessRunner.h>

namespace Qor::Platform {

// The runner of Linux: posix_spawn with a pipe for a run (so a program that cannot be started
// is reported at once), a double fork for a detached start. Standard input, when given, is a
// socket pair, so that a program that stops reading costs this process an error code rather
// than a SIGPIPE.
class PosixProcessRunner : public ProcessRunner {
public:
    std::unique_ptr<RunningProcess> start(const std::string& program,
                                          const std::vector<std::string>& arguments) override;
    std::unique_ptr<RunningProcess> startWithInput(const std::string& program,
                                                   const std::vector<std::string>& arguments,
                                                   const std::string& input) override;
    int startDetached(const std::string& program, const std::vector<std::string>& arguments) override;
    std::unique_ptr<DetachedOutput> startDetachedAnswering(const std::string& program,
                                                           const std::vector<std::string>& arguments,
                                                           const std::vector<std::string>& environment,
                                                           const std::string& input = std::string()) override;
    int startDetachedAs(const ProcessLaunch& launch) override;
    std::unique_ptr<DetachedOutput> startDetachedWithOutput(const std::string& program,
                                                            const std::vector<std::string>& arguments,
                                                            const std::string& input = std::string()) override;

private:
    struct Identity;
    int detach(const std::string& program, const std::string& file, std::vector<char*>& argv, char** envp,
               const Identity* identity, int output = -1, int input = -1, int inputOurs = -1);
    std::unique_ptr<DetachedOutput> detachWithOutput(const std::string& program,
                                                     const std::vector<std::string>& arguments, char** envp,
                                                     int readEnd, int writeEnd, const std::string& input);
    std::unique_ptr<RunningProcess> spawn(const std::string& program,
                                          const std::vector<std::string>& arguments,
                                          const std::string* input);
};

} // namespace Qor::Platform
