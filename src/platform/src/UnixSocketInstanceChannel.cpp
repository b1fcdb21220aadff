/*
 * Lets one process signal another over a Unix socket. The listener binds the path and runs a
 * thread that accepts connections, reads one byte from each and calls the callback; notify is the
 * sending side and uses only the path. listen and stop take the same mutex, and a descriptor of -1
 * means not listening, so stop may be called repeatedly.
 */
#include "UnixSocketInstanceChannel.h"

#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/Threads.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Qor::Platform {

namespace {

sockaddr_un address(const std::string& path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The terminating zero must fit as well: with Linux's 108-byte field, a path of 107 bytes
    // passes and one of 108 is refused.
    if (path.size() >= sizeof a.sun_path)
        throw PlatformError(ENAMETOOLONG, "instance channel path too long: " + path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

} // namespace

UnixSocketInstanceChannel::UnixSocketInstanceChannel(std::string path) : path_(std::move(path)) {}

UnixSocketInstanceChannel::~UnixSocketInstanceChannel()
{
    stop();
}

void UnixSocketInstanceChannel::listen(std::function<void()> onRequest)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0)
        throw PlatformError(EBUSY, "instance channel already listening: " + path_);
    const sockaddr_un a = address(path_);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw PlatformError::fromErrno("socket", errno);
    // A socket file left by a listener that died answers nobody: the new listener takes its place.
    ::unlink(path_.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        // Saved first because close may change errno.
        const int err = errno;
        ::close(fd);
        throw PlatformError::fromErrno("bind " + path_, err);
    }
    fd_ = fd;
    // The thread gets its own copy of the descriptor, so it never reads fd_, which the mutex
    // guards.
    thread_ = startThread([fd, onRequest = std::move(onRequest)] {
        for (;;) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return; // shut down by stop()
            }
            char byte = 0;
            const ssize_t n = ::read(c, &byte, 1);
            ::close(c);
            // A connection closed without sending anything reads 0 bytes and is no request. The
            // callback runs on this thread, so later connections wait in the backlog until it
            // returns.
            if (n == 1 && onRequest)
                onRequest();
        }
    });
}

void UnixSocketInstanceChannel::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0)
        return;
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown makes a waiting accept4 fail, which ends the loop. Closing first could let the
    // descriptor's number be reused under that call.
    joinUnlessCalling(thread_);
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
}

bool UnixSocketInstanceChannel::notify()
{
    const sockaddr_un a = address(path_);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Fails when the socket file is absent or nobody listens on it. Success means the byte was
    // written, not that the callback has run.
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    const char byte = '1';
    ok = ok && ::write(fd, &byte, 1) == 1;
    ::close(fd);
    return ok;
}

} // namespace Qor::Platform
