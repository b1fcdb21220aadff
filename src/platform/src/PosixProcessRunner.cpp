#include "PosixProcessRunner.h"

#include "Fd.h"
#include "StartersChannel.h"

#include <Qor/Platform/Interruption.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessTable.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Qor::Platform {

namespace {

using Clock = std::chrono::steady_clock;

// Where the environment getenv and setenv work on lives, which a started program inherits. Loaded
// deep-bound in a host, this library's `environ` is the C library's own definition, which stays
// empty where the program copied the variable into itself (ssh does); the program's scope holds
// the one in use. Looked up as this library loads, on the thread that loads it: a look-up takes
// the dynamic loader's lock, which a host's dlclose holds while the module's end waits for the
// threads that start programs.
char*** environmentInUse()
{
    void* program = ::dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    void* symbol = program != nullptr ? ::dlsym(program, "environ") : nullptr;
    return symbol != nullptr ? static_cast<char***>(symbol) : &environ;
}
char*** const g_environmentInUse = environmentInUse();

char** processEnvironment()
{
    return *g_environmentInUse;
}

// argv for exec: the program name, then the arguments, then a null pointer.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The file exec would run for the program name, looked up before forking.
std::string resolve(const std::string& program)
{
    if (program.empty())
        throw PlatformError(ENOENT, "no program to start");
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + program;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    throw PlatformError(ENOENT, "cannot start " + program + ": not found");
}

int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

int exitCodeOf(const siginfo_t& info)
{
    if (info.si_code == CLD_EXITED)
        return info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        return 128 + info.si_status;
    return -1;
}

// Without a process descriptor (a kernel or sandbox that refuses one) the end of the program is
// looked for this often while nothing else happens.
constexpr int kFallbackSliceMs = 20;

// Milliseconds left before the deadline, for poll (-1: no limit).
int remainingMs(const std::optional<Clock::time_point>& deadline)
{
    if (!deadline)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

bool expired(const std::optional<Clock::time_point>& deadline)
{
    return deadline && Clock::now() >= *deadline;
}

// Async-signal-safe: what a forked child may still do before exec.
void prepareChild()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigaction(SIGCHLD, &dfl, nullptr);
    // Nothing this process opened may leak into the program.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        const long max = sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

void writeAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// One record of a detached start's report: its kind ('P' the program's pid, 'E' why it could not
// start) and its value.
void writeRecord(int fd, char kind, int value)
{
    writeAll(fd, &kind, 1);
    writeAll(fd, &value, sizeof value);
}

} // namespace

namespace {

class PosixRunningProcess : public RunningProcess {
public:
    PosixRunningProcess(pid_t pid, int readFd, std::string program, int inputFd, std::string input)
        : pid_(pid), readEnd_(readFd), inputEnd_(inputFd), input_(std::move(input)), program_(std::move(program))
    {
        if (input_.empty())
            inputEnd_.reset();
        // A descriptor of the process shows its end even when the host takes the exit status
        // (SIGCHLD ignored, a reaper of its own), and never names another process that gets the
        // same pid afterwards.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (fd >= 0) {
            pidFd_.reset(fd);
        } else if (errno == ESRCH) {
            // Ended and reaped by the host already.
            ended_ = statusTaken_ = true;
            exitCode_ = UnknownExitCode;
        }
    }
    ~PosixRunningProcess() override { terminate(); }

    int pid() const override { return static_cast<int>(pid_); }
    bool finished() const override { return finished_; }
    int exitCode() const override { return exitCode_; }
    const std::string& output() const override { return output_; }
    void limitOutput(std::size_t bytes) override { outputLimit_ = bytes; }
    bool outputExceeded() const override { return exceeded_; }

    bool wait(std::optional<std::chrono::milliseconds> limit) override { return waitFor(limit, -1); }
    bool waitInterruptible(std::optional<std::chrono::milliseconds> limit, const Interruption& interruption) override
    {
        return waitFor(limit, interruption.handle());
    }

private:
    // wait, also ending (false) once `wake` reads as ready; -1: nothing else to watch.
    bool waitFor(std::optional<std::chrono::milliseconds> limit, int wake)
    {
        if (reaped_)
            return finished_;
        std::optional<Clock::time_point> deadline;
        if (limit)
            deadline = Clock::now() + *limit;

        // Read while the process runs, so that a large output never blocks it; feed its input
        // in the same loop, so that neither pipe waits for the other.
        while (!ended_) {
            if (exceeded_ || expired(deadline))
                return false;
            struct pollfd p[4];
            nfds_t n = 0;
            int outputAt = -1, inputAt = -1, endAt = -1, wakeAt = -1;
            if (wake >= 0) {
                p[n] = {wake, POLLIN, 0};
                wakeAt = static_cast<int>(n++);
            }
            if (!eof_) {
                p[n] = {readEnd_.get(), POLLIN, 0};
                outputAt = static_cast<int>(n++);
            }
            if (inputEnd_.get() >= 0) {
                p[n] = {inputEnd_.get(), POLLOUT, 0};
                inputAt = static_cast<int>(n++);
            }
            int timeout = remainingMs(deadline);
            if (pidFd_.get() >= 0) {
                p[n] = {pidFd_.get(), POLLIN, 0};
                endAt = static_cast<int>(n++);
            } else if (timeout < 0 || timeout > kFallbackSliceMs) {
                timeout = kFallbackSliceMs;
            }
            const int ready = ::poll(p, n, timeout);
            if (ready < 0 && errno != EINTR)
                throw PlatformError::fromErrno("cannot read the output of " + program_, errno);
            if (ready > 0) {
                if (wakeAt >= 0 && p[wakeAt].revents != 0)
                    return false;
                if (inputAt >= 0 && p[inputAt].revents != 0)
                    feedInput();
                if (outputAt >= 0 && p[outputAt].revents != 0)
                    readOutput();
                if (endAt >= 0 && p[endAt].revents != 0)
                    ended_ = true;
            }
            if (pidFd_.get() < 0 && !ended_)
                ended_ = reapedWithoutDescriptor();
        }

        // Everything the program wrote is in the pipe now. A process it started may still hold
        // the pipe open and write on: that is not the program's output.
        inputEnd_.reset();
        drainPipe();
        collectStatus();
        finished_ = true;
        return true;
    }

public:
    void terminate() override
    {
        if (reaped_)
            return;
        // The process leads a group of its own, so what it started itself ends with it.
        ::kill(-pid_, SIGKILL);
        if (pidFd_.get() >= 0)
            ::syscall(SYS_pidfd_send_signal, pidFd_.get(), SIGKILL, nullptr, 0);
        else if (!ended_)
            ::kill(pid_, SIGKILL);
        collectStatus();
        exitCode_ = -1;
        inputEnd_.reset();
    }

private:
    // Writes what the socket takes now; closing it is the end of the input. A program that
    // closed its side simply gets no more.
    void feedInput()
    {
        while (written_ < input_.size()) {
            const ssize_t n = ::send(inputEnd_.get(), input_.data() + written_, input_.size() - written_,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                written_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            break;
        }
        inputEnd_.reset();
    }

    // One read of what the pipe holds; the end of the pipe is its EOF.
    void readOutput()
    {
        const ssize_t got = ::read(readEnd_.get(), buffer_, sizeof buffer_);
        if (got > 0)
            keep(buffer_, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            eof_ = true;
    }

    // Takes what the pipe holds at this moment, and no more.
    void drainPipe()
    {
        int available = 0;
        if (eof_ || ::ioctl(readEnd_.get(), FIONREAD, &available) != 0)
            return;
        while (available > 0 && !exceeded_) {
            const ssize_t got =
                ::read(readEnd_.get(), buffer_, std::min(static_cast<std::size_t>(available), sizeof buffer_));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return;
            keep(buffer_, static_cast<std::size_t>(got));
            available -= static_cast<int>(got);
        }
    }

    void keep(const char* data, std::size_t size)
    {
        const std::size_t room = outputLimit_ - std::min(outputLimit_, output_.size());
        output_.append(data, std::min(size, room));
        if (size > room)
            exceeded_ = true;
    }

    // Without a process descriptor: whether the program has ended, taking its status.
    bool reapedWithoutDescriptor()
    {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
            exitCode_ = exitCodeOf(status);
        else if (done < 0 && errno == ECHILD)
            exitCode_ = UnknownExitCode;
        else
            return false;
        statusTaken_ = true;
        return true;
    }

    // Waits for the end of the program and takes its exit status; a status the host took is
    // unknown, not an error.
    void collectStatus()
    {
        if (!statusTaken_) {
            if (pidFd_.get() >= 0) {
                siginfo_t info;
                std::memset(&info, 0, sizeof info);
                int r;
                while ((r = ::waitid(P_PIDFD, static_cast<id_t>(pidFd_.get()), &info, WEXITED)) < 0 && errno == EINTR) {
                }
                exitCode_ = r == 0 && info.si_pid != 0 ? exitCodeOf(info) : UnknownExitCode;
            } else {
                int status = 0;
                pid_t done;
                while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
                }
                exitCode_ = done == pid_ ? exitCodeOf(status) : UnknownExitCode;
            }
            statusTaken_ = true;
        }
        reaped_ = true;
        pidFd_.reset();
        readEnd_.reset();
    }

    pid_t pid_;
    Fd readEnd_;
    Fd inputEnd_;
    Fd pidFd_;
    std::string input_;
    std::size_t written_ = 0;
    std::string program_;
    std::string output_;
    std::size_t outputLimit_ = static_cast<std::size_t>(-1);
    char buffer_[8192];
    bool eof_ = false;
    bool exceeded_ = false;
    bool ended_ = false;       // the program has ended (its output is complete)
    bool statusTaken_ = false; // its exit status was taken (or is known to be lost)
    bool reaped_ = false;
    bool finished_ = false;
    int exitCode_ = -1;
};

} // namespace

std::unique_ptr<RunningProcess> PosixProcessRunner::start(const std::string& program,
                                                          const std::vector<std::string>& arguments)
{
    return spawn(program, arguments, nullptr);
}

std::unique_ptr<RunningProcess> PosixProcessRunner::startWithInput(const std::string& program,
                                                                   const std::vector<std::string>& arguments,
                                                                   const std::string& input)
{
    return spawn(program, arguments, &input);
}

std::unique_ptr<RunningProcess> PosixProcessRunner::spawn(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          const std::string* input)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw PlatformError::fromErrno("cannot create a pipe", errno);
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    Fd inputOurs, inputTheirs;
    if (input) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw PlatformError::fromErrno("cannot create a socket pair", errno);
        inputOurs.reset(pair[0]);
        inputTheirs.reset(pair[1]);
        // The program reads only; our side only writes.
        ::shutdown(pair[0], SHUT_RD);
        ::shutdown(pair[1], SHUT_WR);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, inputTheirs.get(), 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // A host that ignores SIGCHLD would hand that on through exec.
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::string file;
    try {
        file = resolve(program);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        throw;
    }
    std::vector<char*> argv = argvOf(program, arguments);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), processEnvironment());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0)
        throw PlatformError::fromErrno("cannot start " + program, err);
    writeEnd.reset();
    inputTheirs.reset();
    auto process = std::make_unique<PosixRunningProcess>(pid, readEnd.get(), program, inputOurs.get(),
                                                         input ? *input : std::string());
    // The process object owns the read end (and the input end) from here on.
    readEnd.release();
    inputOurs.release();
    return process;
}

// Who a detached program runs as and where, settled before the fork: a forked child of a
// threaded process may not look users up.
struct PosixProcessRunner::Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::string workingFolder;
};

int PosixProcessRunner::startDetached(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv = argvOf(program, arguments);
    return detach(program, resolve(program), argv, processEnvironment(), nullptr);
}

int PosixProcessRunner::startDetachedAs(const ProcessLaunch& launch)
{
    if (launch.executable.empty() || launch.executable[0] != '/')
        throw PlatformError(ENOENT, "no executable to start again");
    if (launch.uid < 0 || launch.gid < 0)
        throw PlatformError(EINVAL, "no user to start " + launch.executable + " as");
    const bool switching = static_cast<uid_t>(launch.uid) != ::geteuid() || static_cast<gid_t>(launch.gid) != ::getegid();
    if (switching && ::geteuid() != 0)
        throw PlatformError(EPERM, "cannot start " + launch.executable + " as user " + std::to_string(launch.uid));

    Identity identity{static_cast<uid_t>(launch.uid), static_cast<gid_t>(launch.gid), {}, launch.workingFolder};
    identity.groups.push_back(identity.gid);
    struct passwd pwd;
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(identity.uid, &pwd, buf, sizeof buf, &result) == 0 && result) {
        int count = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        if (getgrouplist(result->pw_name, identity.gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            getgrouplist(result->pw_name, identity.gid, groups.data(), &count);
        }
        groups.resize(static_cast<std::size_t>(std::max(count, 0)));
        if (!groups.empty())
            identity.groups = groups;
    }

    std::vector<char*> argv = argvOf(launch.executable, launch.arguments);
    std::vector<char*> envp;
    for (const std::string& entry : launch.environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    return detach(launch.executable, launch.executable, argv, envp.data(), switching ? &identity : nullptr);
}

namespace {

class PosixDetachedOutput : public DetachedOutput {
public:
    // The program's end is told by a descriptor of the process, not by the close of its output:
    // a process that another thread of the host forked while the output was ours for a moment
    // holds its write end for as long as it lives.
    PosixDetachedOutput(int pid, int fd) : pid_(pid), readEnd_(fd)
    {
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (ended >= 0)
            ended_.reset(ended);
        else if (errno == ESRCH)
            programGone_ = true;
    }
    ~PosixDetachedOutput() override { wipe(buffered_); }

    int pid() const override { return pid_; }

    void terminate() override
    {
        if (closed_ || programGone_)
            return;
        pollfd p{readEnd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0)
            return;
        pollfd ended{ended_.get(), POLLIN, 0};
        if (ended_.get() >= 0 && ::poll(&ended, 1, 0) > 0)
            return;
        ::kill(pid_, SIGKILL);
    }

    Read readLine(std::string& line, std::chrono::milliseconds limit) override
    {
        const Clock::time_point deadline = Clock::now() + limit;
        for (;;) {
            const std::size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                line.assign(buffered_, 0, end);
                wipe(buffered_, end + 1);
                buffered_.erase(0, end + 1);
                return Read::Line;
            }
            if (closed_)
                return Read::Closed;
            if (programGone_) {
                readAvailable();
                closed_ = true;
                continue;
            }
            pollfd p[2] = {{readEnd_.get(), POLLIN, 0}, {ended_.get(), POLLIN, 0}};
            const int ready = ::poll(p, ended_.get() >= 0 ? 2 : 1, remainingMs(deadline));
            if (ready < 0 && errno != EINTR)
                closed_ = true;
            if (ready == 0)
                return Read::Pending;
            if (ready < 0)
                continue;
            if (p[0].revents == 0) {
                programGone_ = true;
                continue;
            }
            if (!readChunk())
                closed_ = true;
        }
    }

private:
    // One read into the buffer: false at the end of the output, a failure, or (once the
    // descriptor no longer blocks) nothing left to read.
    bool readChunk()
    {
        char chunk[512];
        ssize_t got;
        do {
            got = ::read(readEnd_.get(), chunk, sizeof chunk);
        } while (got < 0 && errno == EINTR);
        if (got > 0)
            buffered_.append(chunk, static_cast<std::size_t>(got));
        wipe(chunk, sizeof chunk);
        return got > 0;
    }

    // What the program wrote before it ended is all there: read without waiting.
    void readAvailable()
    {
        ::fcntl(readEnd_.get(), F_SETFL, ::fcntl(readEnd_.get(), F_GETFL) | O_NONBLOCK);
        while (readChunk()) {
        }
    }

    static void wipe(std::string& text, std::size_t size = std::string::npos)
    {
        wipe(text.data(), std::min(size, text.size()));
    }
    static void wipe(char* data, std::size_t size) { ::explicit_bzero(data, size); }

    int pid_;
    Fd readEnd_;
    Fd ended_;
    std::string buffered_;
    bool closed_ = false;
    bool programGone_ = false;
};

} // namespace

namespace {

// A host that closed its own standard streams hands out their numbers: a program's end must not
// be one of those the child points at /dev/null.
void aboveStandardStreams(Fd& fd, const char* what)
{
    if (fd.get() > 2)
        return;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        throw PlatformError::fromErrno(what, errno);
    fd.reset(moved);
}

} // namespace

std::unique_ptr<DetachedOutput> PosixProcessRunner::startDetachedWithOutput(const std::string& program,
                                                                            const std::vector<std::string>& arguments,
                                                                            const std::string& input)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw PlatformError::fromErrno("cannot create a pipe", errno);
    return detachWithOutput(program, arguments, processEnvironment(), fds[0], fds[1], input);
}

namespace {

// A token no other process can guess: random bytes in hexadecimal.
std::string startersToken()
{
    unsigned char bytes[kStartersTokenDigits / 2];
    for (std::size_t got = 0; got < sizeof bytes;) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw PlatformError::fromErrno("cannot draw a random token", n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 0x0f];
    }
    return token;
}

} // namespace

std::unique_ptr<DetachedOutput> PosixProcessRunner::startDetachedAnswering(const std::string& program,
                                                                           const std::vector<std::string>& arguments,
                                                                           const std::vector<std::string>& environment,
                                                                           const std::string& input)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw PlatformError::fromErrno("cannot create a socket pair", errno);
    Fd ours(pair[0]);
    Fd theirs(pair[1]);
    struct Wiped {
        std::string text;
        ~Wiped() { ::explicit_bzero(text.data(), text.size()); }
    } handed{startersToken() + "\n"};
    // On the program's end before it runs: a few bytes an empty socket always takes at once.
    const ssize_t left = ::send(ours.get(), handed.text.data(), handed.text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (left != static_cast<ssize_t>(handed.text.size()))
        throw PlatformError::fromErrno("cannot leave the token for " + program, left < 0 ? errno : EIO);
    // Nothing else goes to the program on it: the program reads its end, then the word comes back.
    ::shutdown(ours.get(), SHUT_WR);
    handed.text += input;

    std::vector<std::string> kept;
    for (char** entry = processEnvironment(); entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos
            && std::find(environment.begin(), environment.end(), text.substr(0, equals)) != environment.end())
            kept.push_back(text);
    }
    std::vector<char*> envp;
    for (std::string& entry : kept)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const int readEnd = ours.get(), writeEnd = theirs.get();
    ours.release();
    theirs.release();
    return detachWithOutput(program, arguments, envp.data(), readEnd, writeEnd, handed.text);
}

std::unique_ptr<DetachedOutput> PosixProcessRunner::detachWithOutput(const std::string& program,
                                                                     const std::vector<std::string>& arguments,
                                                                     char** envp, int readFd, int writeFd,
                                                                     const std::string& input)
{
    Fd readEnd(readFd);
    Fd writeEnd(writeFd);
    aboveStandardStreams(writeEnd, "cannot create a pipe");
    // The input goes through a socket, written before the program runs, without waiting: a
    // program gone costs an error code, never a SIGPIPE to the host.
    Fd inputOurs, inputTheirs;
    if (!input.empty()) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
            throw PlatformError::fromErrno("cannot create a socket pair", errno);
        inputOurs.reset(pair[0]);
        inputTheirs.reset(pair[1]);
        aboveStandardStreams(inputTheirs, "cannot create a socket pair");
        // The program's end blocks as a standard input does.
        ::fcntl(inputTheirs.get(), F_SETFL, ::fcntl(inputTheirs.get(), F_GETFL) & ~O_NONBLOCK);
        for (std::size_t sent = 0; sent < input.size();) {
            const ssize_t n = ::send(inputOurs.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw PlatformError::fromErrno("cannot hand the input of " + program, n < 0 ? errno : EPIPE);
            sent += static_cast<std::size_t>(n);
        }
        // The program reads its input to the end; the other way the socket carries the middle
        // process's report, so that a start costs no pipe more (a host short of descriptors).
        ::shutdown(inputOurs.get(), SHUT_WR);
    }
    std::vector<char*> argv = argvOf(program, arguments);
    const int pid = detach(program, resolve(program), argv, envp, nullptr, writeEnd.get(),
                           input.empty() ? -1 : inputTheirs.get(), input.empty() ? -1 : inputOurs.get());
    writeEnd.reset();
    inputTheirs.reset();
    inputOurs.reset();
    auto output = std::make_unique<PosixDetachedOutput>(pid, readEnd.get());
    readEnd.release();
    return output;
}

int PosixProcessRunner::detach(const std::string& program, const std::string& file, std::vector<char*>& argv,
                               char** envp, const Identity* identity, int output, int input, int inputOurs)
{
    // The middle process reports, before it ends, the program's pid ('P') or why it could not
    // start ('E'). Read once the middle process is reaped, without waiting for the pipe to close:
    // a process that another thread of the host forks meanwhile (the pipe is ours for a moment)
    // holds its write end for as long as it lives. A program given its input on a socket has the
    // report come back on that socket, written on the program's end before the program runs.
    Fd readEnd, writeEnd;
    if (inputOurs < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw PlatformError::fromErrno("cannot create a pipe", errno);
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }
    const int reportRead = inputOurs >= 0 ? inputOurs : readEnd.get();
    const int reportWrite = inputOurs >= 0 ? input : writeEnd.get();

    const pid_t middle = ::fork();
    if (middle < 0)
        throw PlatformError::fromErrno("cannot start " + program, errno);
    if (middle == 0) {
        const auto reports = [reportWrite](char kind, int value) { writeRecord(reportWrite, kind, value); };
        ::setsid();
        // The program's own report: why its exec failed, or the close of the pipe by a
        // successful one. This process has one thread, so the program alone holds the write end.
        int fromProgram[2];
        if (::pipe2(fromProgram, O_CLOEXEC) != 0) {
            reports('E', errno);
            _exit(1);
        }
        const pid_t child = ::fork();
        if (child < 0) {
            reports('E', errno);
            _exit(1);
        }
        if (child > 0) {
            ::close(fromProgram[1]);
            char record[1 + sizeof(int)];
            std::size_t got = 0;
            for (ssize_t n; got < sizeof record && (n = ::read(fromProgram[0], record + got, sizeof record - got)) != 0;) {
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            if (got == sizeof record) {
                int e;
                std::memcpy(&e, record + 1, sizeof e);
                reports('E', e);
            } else {
                reports('P', static_cast<int>(child));
            }
            _exit(0);
        }
        ::close(fromProgram[0]);
        const int toMiddle = fromProgram[1];
        if (identity) {
            if (::setgroups(identity->groups.size(), identity->groups.data()) != 0 ||
                ::setgid(identity->gid) != 0 || ::setuid(identity->uid) != 0) {
                writeRecord(toMiddle, 'E', errno);
                _exit(126);
            }
        }
        if (identity && (identity->workingFolder.empty() || ::chdir(identity->workingFolder.c_str()) != 0))
            (void)::chdir("/");
        prepareChild();
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            if (devnull > 2)
                ::close(devnull);
        }
        if (output >= 0)
            ::dup2(output, 1);
        if (input >= 0)
            ::dup2(input, 0);
        ::execve(file.c_str(), argv.data(), envp);
        writeRecord(toMiddle, 'E', errno);
        _exit(127);
    }
    writeEnd.reset();
    int status;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }

    // All the middle process wrote is there now; the program, which holds the socket as its
    // input, writes nothing more that could pass for it.
    if (inputOurs >= 0)
        ::shutdown(input, SHUT_WR);
    ::fcntl(reportRead, F_SETFL, ::fcntl(reportRead, F_GETFL) | O_NONBLOCK);
    int pid = -1;
    int failure = 0;
    std::string message;
    char buf[64];
    ssize_t n;
    while ((n = ::read(reportRead, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        message.append(buf, static_cast<std::size_t>(n));
    }
    for (std::size_t i = 0; i + 1 + sizeof(int) <= message.size(); i += 1 + sizeof(int)) {
        int value;
        std::memcpy(&value, message.data() + i + 1, sizeof value);
        if (message[i] == 'P')
            pid = value;
        else
            failure = value;
    }
    if (failure != 0)
        throw PlatformError::fromErrno("cannot start " + program, failure);
    if (pid <= 0)
        throw PlatformError(ECHILD, "cannot start " + program);
    return pid;
}

} // namespace Qor::Platform
