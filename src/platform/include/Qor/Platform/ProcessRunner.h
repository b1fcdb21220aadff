#pragma once

#include <Qor/Export.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Qor::Platform {

struct ProcessResult {
    // False when the time limit ended the process.
    bool finished = false;
    // The exit code; 128 + the signal number when a signal ended it; -1 when not finished.
    int exitCode = -1;
    // Everything the process wrote to its standard output (up to the time limit).
    std::string output;
};

// Starts programs with an argument vector, never through a shell: each argument reaches the
// program exactly as given. A program name without "/" is searched in PATH. The child gets no
// standard input and inherits no open file other than its standard streams.
class KEYHUB_API ProcessRunner {
public:
    virtual ~ProcessRunner();

    // Runs the program, reading its standard output while it runs (its standard error is this
    // process's), and waits for it to end. With a time limit, a process still running when the
    // limit passes is killed and reaped. Throws PlatformError when it cannot be started.
    virtual ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                              std::optional<std::chrono::milliseconds> timeLimit) = 0;

    // Starts the program in a session of its own with its standard streams on /dev/null and
    // returns at once with its process id. It is not this process's child, so it never lingers
    // as a zombie. Throws PlatformError when it cannot be started.
    virtual int startDetached(const std::string& program, const std::vector<std::string>& arguments) = 0;

    // The process-wide runner, unless a test replaced it.
    static std::shared_ptr<ProcessRunner> system();
    // Replaces the process-wide runner (tests); nullptr restores the real one.
    static void replace(std::shared_ptr<ProcessRunner> runner);
};

} // namespace Qor::Platform
