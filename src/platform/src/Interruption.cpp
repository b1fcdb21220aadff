/*
 * Keeps a flag in an eventfd, so that a wait can poll it beside other descriptors: raising makes
 * the descriptor readable, and it stays so until lowered.
 */
#include <Qor/Platform/Interruption.h>

#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Qor::Platform {

Interruption::Interruption() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (fd_ < 0)
        throw PlatformError::fromErrno("cannot make a descriptor to wake a wait", errno);
}

Interruption::~Interruption()
{
    ::close(fd_);
}

void Interruption::raise() noexcept
{
    const std::uint64_t um = 1;
    // A counter that is already set stays readable: a failed write changes nothing.
    while (::write(fd_, &um, sizeof um) < 0 && errno == EINTR) {
    }
}

void Interruption::lower() noexcept
{
    std::uint64_t lido = 0;
    // One read takes the counter to zero, however many raises came before; with none, it fails
    // with EAGAIN and the loop ends.
    while (::read(fd_, &lido, sizeof lido) < 0 && errno == EINTR) {
    }
}

bool Interruption::raised() const noexcept
{
    struct pollfd p = {fd_, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return r > 0 && (p.revents & POLLIN) != 0;
}

} // namespace Qor::Platform
