#include <Qor/Platform/Sockets.h>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace Qor::Platform {

std::intptr_t Sockets::newStreamSocket(int family) noexcept
{
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool Sockets::inputPending(std::intptr_t descriptor) noexcept
{
    // poll rather than the network library's own wait, which opens and closes an epoll
    // instance around each look: four system calls where one will do.
    if (descriptor < 0)
        return true;
    pollfd socket{static_cast<int>(descriptor), POLLIN, 0};
    int r;
    do {
        r = ::poll(&socket, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

void Sockets::endReading(std::intptr_t descriptor) noexcept
{
    if (descriptor >= 0)
        ::shutdown(static_cast<int>(descriptor), SHUT_RD);
}

} // namespace Qor::Platform
