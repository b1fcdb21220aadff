#pragma once

#include <Qor/Export.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Qor::Platform {

struct ProcessLaunch;
class Interruption;

struct ProcessResult {
    // False when the time limit ended the process.
    bool finished = false;
    // The exit code; 128 + the signal number when a signal ended it; -1 when not finished;
    // RunningProcess::UnknownExitCode when the host took the status (see there).
    int exitCode = -1;
    // Everything the process wrote to its standard output (up to the time limit).
    std::string output;
};

// A started program whose standard output is read through a pipe. Destroying it kills the
// program (with its process group) when it is still running, and reaps it.
class KEYHUB_API RunningProcess {
public:
    // The exit code of a program that ended while the status went elsewhere: a host that sets
    // SIGCHLD to SIG_IGN (the kernel discards it) or reaps children of its own.
    static constexpr int UnknownExitCode = -2;

    virtual ~RunningProcess();

    virtual int pid() const = 0;
    // Reads the output and waits until the program has ended or the limit has passed (no limit:
    // until it ends); true when it has ended. The program's end is the end of its output: what
    // it wrote is read then, even while a process it started still holds the pipe open. Returns
    // false at once when the output passes the limit of limitOutput. May be called again after
    // a false answer.
    virtual bool wait(std::optional<std::chrono::milliseconds> limit) = 0;
    // As wait, and returns false as soon as `interruption` is raised, before or while it waits
    // (the program goes on). The base class looks once, before it waits.
    virtual bool waitInterruptible(std::optional<std::chrono::milliseconds> limit,
                                   const Interruption& interruption);
    // Kills the program and its process group, and reaps it; nothing when it has ended.
    virtual void terminate() = 0;
    // Whether the program ended by itself (wait returned true).
    virtual bool finished() const = 0;
    // The exit code once finished; 128 + the signal number when a signal ended it; else -1.
    virtual int exitCode() const = 0;
    // What the program wrote to its standard output so far.
    virtual const std::string& output() const = 0;

    // Keeps at most `bytes` of output: once the program writes more, wait stops reading and
    // outputExceeded answers true (the program goes on until terminated). No limit by default.
    virtual void limitOutput(std::size_t bytes);
    virtual bool outputExceeded() const;
};

// The standard output of a program started detached (ProcessRunner::startDetachedWithOutput),
// read a line at a time. Destroying it closes this end only: the program goes on, and its
// writes fail from then on (it should ignore SIGPIPE). What was read is wiped when it goes.
class KEYHUB_API DetachedOutput {
public:
    virtual ~DetachedOutput();

    enum class Read {
        Line,    // a whole line, its end taken off
        Pending, // none yet when the limit passed
        Closed,  // the program closed its output (or ended) before a whole line
    };
    // Waits up to the limit for the next line.
    virtual Read readLine(std::string& line, std::chrono::milliseconds limit) = 0;
    virtual int pid() const = 0;
    // Kills the program while it still holds its output open (so its process id is still its
    // own); nothing once it closed it or ended.
    virtual void terminate() = 0;
};

// Starts programs with an argument vector, never through a shell: each argument reaches the
// program exactly as given. A program name without "/" is searched in PATH. The child gets no
// standard input and inherits no open file other than its standard streams.
class KEYHUB_API ProcessRunner {
public:
    virtual ~ProcessRunner();

    // Starts the program with its standard output on a pipe (see run). Throws PlatformError
    // when it cannot be started.
    virtual std::unique_ptr<RunningProcess> start(const std::string& program,
                                                  const std::vector<std::string>& arguments) = 0;

    // Starts the program as start does, with its standard input carrying `input` and then
    // ending. wait writes the input while it reads the output, so a program that answers
    // before it has read everything never blocks either side; a program that ends without
    // reading all of it is not an error. Throws PlatformError when it cannot be started.
    virtual std::unique_ptr<RunningProcess> startWithInput(const std::string& program,
                                                           const std::vector<std::string>& arguments,
                                                           const std::string& input);

    // Runs the program, reading its standard output while it runs (its standard error is this
    // process's), and waits for it to end. With a time limit, a process still running when the
    // limit passes is killed and reaped. Throws PlatformError when it cannot be started.
    virtual ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                              std::optional<std::chrono::milliseconds> timeLimit);

    // Starts the program in a session of its own with its standard streams on /dev/null and
    // returns at once with its process id. It is not this process's child, so it never lingers
    // as a zombie. Throws PlatformError when it cannot be started.
    virtual int startDetached(const std::string& program, const std::vector<std::string>& arguments) = 0;

    // Starts the program detached as startDetached does, except that its standard output is a
    // pipe this process reads: a program that outlives its starter and still tells it how its
    // work ended. A non-empty `input` is its standard input, whole, and then its end (a few
    // kilobytes at most: it is handed over before this returns); else it reads /dev/null. The
    // base class cannot (ENOSYS). Throws PlatformError when it cannot be started.
    virtual std::unique_ptr<DetachedOutput> startDetachedWithOutput(const std::string& program,
                                                                    const std::vector<std::string>& arguments,
                                                                    const std::string& input = std::string());

    // Starts the program detached as startDetachedWithOutput does, on a channel the program can
    // tell from any other standard output before it does anything (AnswerPipe::takeStartersChannel):
    // its standard output is a socket this process made and left a random token on, and its
    // standard input starts with the same token on a line of its own, then `input` (at most a
    // few kilobytes) and its end. Its environment holds only this process's variables that
    // `environment` names. The base class cannot (ENOSYS). Throws PlatformError when it cannot
    // be started.
    virtual std::unique_ptr<DetachedOutput> startDetachedAnswering(const std::string& program,
                                                                   const std::vector<std::string>& arguments,
                                                                   const std::vector<std::string>& environment,
                                                                   const std::string& input = std::string());

    // Starts a program again as ProcessTable::launchOf described it, detached as startDetached
    // starts one: its executable with its arguments, environment and working folder (or "/"
    // when that is gone), as its user and group. Only root starts a program as another user:
    // otherwise EPERM. The base class cannot (ENOSYS). Returns the process id.
    virtual int startDetachedAs(const ProcessLaunch& launch);

    // How startElevated ran the program.
    enum class Elevation {
        AlreadyElevated, // this process has the rights already: the program runs as it is
        Elevated,        // through the elevation command named by KEYHUB_ELEVATE
        NotAvailable,    // no elevation command: the program runs with this process's rights
    };
    struct ElevatedStart {
        int pid = 0;
        Elevation elevation = Elevation::NotAvailable;
    };
    // Starts the program detached with administrative rights, asking for them through the
    // command that KEYHUB_ELEVATE names (such as pkexec, which then gets the program and its
    // arguments). Does not wait. Throws PlatformError when it cannot be started.
    ElevatedStart startElevated(const std::string& program, const std::vector<std::string>& arguments);
    // Runs the program with administrative rights as startElevated asks for them, and waits for
    // it as run does (a program still running at the limit is ended). `elevation` tells how.
    ProcessResult runElevated(const std::string& program, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds timeLimit, Elevation& elevation);

    // The process-wide runner, unless a test replaced it.
    static std::shared_ptr<ProcessRunner> system();
    // Replaces the process-wide runner (tests); nullptr restores the real one.
    static void replace(std::shared_ptr<ProcessRunner> runner);
};

} // namespace Qor::Platform
