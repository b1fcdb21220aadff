#pragma once

namespace Qor::Test {

// Whether the kernel's table of IPv4 TCP sockets (/proc/net/tcp) holds one in `estado` (its hex
// code there: "01" established, "08" close-wait) whose local port, or whose peer's port, is
// `porta`.
enum class Lado { Local, Remoto };
bool haSocketTcp(const char* estado, Lado lado, unsigned short porta);

} // namespace Qor::Test
