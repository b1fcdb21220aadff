#include <Qor/Platform/AnswerPipe.h>

#include "Fd.h"
#include "StartersChannel.h"

#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/Threads.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Qor::Platform {

namespace {

// The caller's end of the pipe closed: poll reports an error on the writing end.
bool readerClosed(int fd)
{
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

[[noreturn]] void notTheStartersChannel(const std::string& what)
{
    throw PlatformError(EPERM, "standard output is not the channel of the process that started this one: " + what);
}

// What standard output is, for the refusal's text.
std::string kindOfStandardOutput(const struct stat& st)
{
    if (S_ISCHR(st.st_mode))
        return ::isatty(STDOUT_FILENO) ? "a terminal" : "a device";
    if (S_ISREG(st.st_mode))
        return "a file";
    if (S_ISFIFO(st.st_mode))
        return "a pipe";
    return "neither a socket nor a pipe";
}

// Reads one line, a byte at a time so that nothing past it is taken from whoever reads on, of at
// most `limit` bytes (its line feed included); what came when the line or the input ended first.
std::string readLineOf(int fd, std::size_t limit)
{
    std::string line;
    while (line.size() < limit) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line += c;
        if (c == '\n')
            break;
    }
    return line;
}

} // namespace

// Waits on the answer's pipe and on a pipe of its own that close() uses to stop it.
struct AnswerPipe::Watch {
    Fd stopRead, stopWrite;
    std::thread thread;

    ~Watch()
    {
        if (stopWrite.get() >= 0) {
            const char b = 0;
            [[maybe_unused]] ssize_t n = ::write(stopWrite.get(), &b, 1);
        }
        joinUnlessCalling(thread);
    }
};

std::unique_ptr<AnswerPipe> AnswerPipe::takeStandardOutput()
{
    Fd kept(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (kept.get() < 0)
        throw PlatformError::fromErrno("cannot keep standard output", errno);
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        throw PlatformError::fromErrno("cannot point standard output at standard error", errno);
    std::unique_ptr<AnswerPipe> pipe(new AnswerPipe(kept.get()));
    kept.release();
    return pipe;
}

std::unique_ptr<AnswerPipe> AnswerPipe::takeStartersChannel()
{
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) != 0)
        notTheStartersChannel("closed");
    if (!S_ISSOCK(st.st_mode))
        notTheStartersChannel(kindOfStandardOutput(st));
    int domain = 0, type = 0;
    socklen_t domainSize = sizeof domain, typeSize = sizeof type;
    if (::getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_DOMAIN, &domain, &domainSize) != 0 || domain != AF_UNIX
        || ::getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM)
        notTheStartersChannel("a socket of another kind");
    struct ucred peer {};
    socklen_t peerSize = sizeof peer;
    if (::getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 || peer.uid != ::geteuid())
        notTheStartersChannel("a socket of another user");
    // The starter left its token before this program ran: it is there now, or never.
    char left[kStartersTokenDigits + 1];
    for (std::size_t got = 0; got < sizeof left;) {
        const ssize_t n = ::recv(STDOUT_FILENO, left + got, sizeof left - got, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            notTheStartersChannel("a socket that holds no token");
        got += static_cast<std::size_t>(n);
    }
    // The starter hands its input through a socket too; a terminal is not read from.
    struct stat input;
    if (::fstat(STDIN_FILENO, &input) != 0 || !S_ISSOCK(input.st_mode))
        notTheStartersChannel("a socket while standard input is not the starter's");
    const std::string handed = readLineOf(STDIN_FILENO, sizeof left);
    unsigned char differ = handed.size() == sizeof left ? 0 : 1;
    for (std::size_t i = 0; i < handed.size() && i < sizeof left; ++i)
        differ |= static_cast<unsigned char>(handed[i] ^ left[i]);
    if (differ != 0 || left[sizeof left - 1] != '\n')
        notTheStartersChannel("a socket whose token is not the one standard input starts with");
    // Nothing else comes that way.
    ::shutdown(STDOUT_FILENO, SHUT_RD);
    return takeStandardOutput();
}

AnswerPipe::AnswerPipe(int fd) : fd_(fd) {}

AnswerPipe::~AnswerPipe()
{
    watch_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

void AnswerPipe::write(const std::string& bytes)
{
    if (fd_ < 0)
        throw PlatformError(EBADF, "the answer was already closed");
    if (const int err = writeFully(fd_, bytes.data(), bytes.size()))
        throw PlatformError::fromErrno("cannot write the answer", err);
}

void AnswerPipe::close()
{
    watch_.reset();
    if (fd_ < 0)
        return;
    const int r = ::close(fd_);
    fd_ = -1;
    if (r != 0 && errno != EINTR)
        throw PlatformError::fromErrno("cannot close the answer", errno);
}

bool AnswerPipe::tieToCaller(std::function<void()> readerGone)
{
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode))
        return true;
    // Set before the check below, so a caller that ends in between is seen one way or the other.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (readerClosed(fd_))
        return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw PlatformError::fromErrno("cannot watch the caller", errno);
    auto watch = std::make_unique<Watch>();
    watch->stopRead.reset(fds[0]);
    watch->stopWrite.reset(fds[1]);
    const int answer = fd_;
    const int stop = fds[0];
    watch->thread = startThread([answer, stop, readerGone = std::move(readerGone)] {
        pollfd p[2] = {{answer, 0, 0}, {stop, POLLIN, 0}};
        for (;;) {
            const int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 || p[1].revents != 0)
                return;
            if ((p[0].revents & (POLLERR | POLLHUP)) != 0) {
                readerGone();
                return;
            }
        }
    });
    watch_ = std::move(watch);
    return true;
}

std::string readStandardInput(std::size_t limit)
{
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            std::memset(text.data(), 0, text.size());
            throw PlatformError::fromErrno("cannot read standard input", err);
        }
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            std::memset(text.data(), 0, text.size());
            std::memset(buffer, 0, sizeof buffer);
            throw PlatformError(EFBIG, "standard input longer than " + std::to_string(limit) + " bytes");
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::memset(buffer, 0, sizeof buffer);
    return text;
}

} // namespace Qor::Platform
