/*
 * Listens under a free display number from 700 to 999 and accepts clients without sending them a
 * byte. conectou takes one pending client per call, and the connections stay open until the
 * destructor closes them.
 */
#include "DisplayMudo.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Qor::Test {

DisplayMudo::DisplayMudo(Via via)
{
    escuta_ = ::socket(via == Via::Local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int n = 700; escuta_ >= 0 && n < 1000 && display_.empty(); ++n) {
        const std::string caminho = "/tmp/.X11-unix/X" + std::to_string(n);
        if (::access(caminho.c_str(), F_OK) == 0 || ::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0)
            continue;
        if (via == Via::Local) {
            sockaddr_un endereco{};
            endereco.sun_family = AF_UNIX;
            // The first byte of the path stays zero, which makes the name abstract on Linux. The
            // length counts just the bytes used, because each byte within it is part of such a
            // name.
            std::memcpy(endereco.sun_path + 1, caminho.data(), caminho.size());
            const auto tamanho = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + caminho.size());
            if (::bind(escuta_, reinterpret_cast<sockaddr*>(&endereco), tamanho) == 0 && ::listen(escuta_, 8) == 0)
                display_ = ":" + std::to_string(n);
        } else {
            sockaddr_in endereco{};
            endereco.sin_family = AF_INET;
            endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Display n is TCP port 6000 + n, so display 700 listens on port 6700.
            endereco.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
            if (::bind(escuta_, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) == 0 && ::listen(escuta_, 8) == 0)
                display_ = "127.0.0.1:" + std::to_string(n);
        }
    }
}

DisplayMudo::~DisplayMudo()
{
    for (int fd : conexoes_)
        ::close(fd);
    if (escuta_ >= 0)
        ::close(escuta_);
}

bool DisplayMudo::conectou()
{
    pollfd p{escuta_, POLLIN, 0};
    // The zero timeout only looks, so accept4 is not reached, and cannot block, when no client
    // waits.
    if (::poll(&p, 1, 0) != 1)
        return false;
    conexoes_.push_back(::accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC));
    return true;
}

} // namespace Qor::Test
