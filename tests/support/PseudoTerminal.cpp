/*
 * Opens both sides of a pseudo-terminal and collects, without blocking, what was written to the
 * terminal side.
 */
#include "PseudoTerminal.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace Qor::Test {

PseudoTerminal::PseudoTerminal()
{
    user_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (user_ < 0 || ::grantpt(user_) != 0 || ::unlockpt(user_) != 0)
        throw std::runtime_error("no pseudo-terminal");
    const char* name = ::ptsname(user_);
    terminal_ = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    // The destructor does not run when the constructor throws, so the side already open is closed
    // here.
    if (terminal_ < 0) {
        ::close(user_);
        throw std::runtime_error("no pseudo-terminal");
    }
}

PseudoTerminal::~PseudoTerminal()
{
    ::close(terminal_);
    ::close(user_);
}

// Reading takes the bytes out, so a later call returns only what came since.
std::string PseudoTerminal::written()
{
    std::string text;
    for (;;) {
        // With a zero timeout poll answers at once, and read is reached only when there is input.
        pollfd p{user_, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0)
            return text;
        char buf[512];
        const ssize_t n = ::read(user_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace Qor::Test
