#pragma once

#include <Qor/Export.h>

#include <cstdint>

namespace Qor::Platform {

// Questions about a connected socket that the network library holds, answered without waiting.
class KEYHUB_API Sockets {
public:
    // Whether anything came in on the socket that no one has read: bytes, the peer's close or
    // an error. One system call, cheap enough to ask before every request on a kept
    // connection. A descriptor that cannot be looked at answers true: it carries nothing more.
    static bool inputPending(std::intptr_t descriptor) noexcept;
};

} // namespace Qor::Platform
