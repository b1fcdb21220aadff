#pragma once

#include <Qor/Export.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

    // The addresses of a host name, as numeric text, each once and in the order the system's
    // resolver gives them: its own preference among them (the destination address selection
    // of RFC 6724, as /etc/gai.conf changes it). A name written as an address is its own.
    // Throws PlatformError with the resolver's code and text when the name has none or cannot
    // be looked up. The look-up is not bounded by the caller's deadline: it lasts what the
    // resolver's own time-outs allow (resolv.conf's timeout times its attempts, for each server
    // and each name its search list makes; 5 s, 2 and 3 by default), and a caller that finds
    // its deadline passed when it returns fails as that deadline's time-out. getaddrinfo takes
    // no deadline; getaddrinfo_a answers on a thread of the C library's that outlives the call
    // (left behind in the host's process, which a library must not do); a look-up on a thread
    // of our own would leave that thread behind as well; and the calling thread's resolver
    // state (_res) is the host's, counts whole seconds and is reread whenever resolv.conf
    // changes. Within that bound the look-up is outside every lock of ours.
    static std::vector<std::string> addressesOf(const std::string& host);

    // A connection to the first of `addresses` (numeric, as addressesOf gives them) at `port`
    // that takes one. The first is tried at once, each next one when the one before failed or
    // `headStart` passed without an answer, those already under way going on meanwhile (as RFC
    // 8305 does); every attempt ends at `deadline`, and the ones that lost are closed.
    struct Connection {
        std::intptr_t descriptor = -1; // connected, blocking and close-on-exec; -1: none
        std::size_t address = 0;       // the index in `addresses` of the one connected
        bool timedOut = false;         // none: the deadline came first
        int error = 0;                 // none and not timed out: the last refusal's error number
    };
    static Connection connectFirst(const std::vector<std::string>& addresses, std::uint16_t port,
                                   std::chrono::steady_clock::duration headStart,
                                   std::chrono::steady_clock::time_point deadline);

    // Closes a descriptor connectFirst gave that will not be used.
    static void close(std::intptr_t descriptor) noexcept;
};

} // namespace Qor::Platform
