#pragma once

#include <Qor/Export.h>

#include <cstdint>

namespace Qor::Platform {

// Questions about a connected socket that the network library holds, answered without waiting,
// and the sockets it is given to connect.
class KEYHUB_API Sockets {
public:
    // A new stream socket of the address family `family` (AF_INET, AF_INET6 as the network
    // library names them) that no program the process starts inherits: close-on-exec from its
    // creation, so that a fork and exec on another thread of the host in between cannot take
    // it either. -1, with the system's error number kept for the caller, when the system
    // refuses one.
    static std::intptr_t newStreamSocket(int family) noexcept;

    // Whether anything came in on the socket that no one has read: bytes, the peer's close or
    // an error. One system call, cheap enough to ask before every request on a kept
    // connection. A descriptor that cannot be looked at answers true: it carries nothing more.
    static bool inputPending(std::intptr_t descriptor) noexcept;

    // Ends reading from the socket: a wait to read from it, on any thread, ends at once and
    // finds the connection's end, and so does every later read. Writing is left as it is, so
    // that no write ends in a signal to the process. A descriptor that is not a socket is left.
    static void endReading(std::intptr_t descriptor) noexcept;
};

} // namespace Qor::Platform
