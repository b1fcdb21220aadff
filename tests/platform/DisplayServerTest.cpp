#include <Qor/Platform/DisplayServer.h>

#include "DisplayMudo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using Qor::Platform::DisplayServer;
using Qor::Test::DisplayMudo;

// Each kind of server a display name may lead to, asked with a short bound: the test's own X
// server answers; one that takes the connection and never answers, locally or over TCP, is
// silent once the bound has passed; a number nobody serves is unreachable at once; a form
// not read here is left to the toolkit.
TEST(DisplayServerTest, EachKindOfServerIsToldByWhatItDoesWithTheOpening)
{
    const char* tela = std::getenv("DISPLAY");
    ASSERT_NE(tela, nullptr) << "the tests run on a private X server (scripts/with-display)";
    DisplayMudo local(DisplayMudo::Via::Local), tcp(DisplayMudo::Via::Tcp);
    ASSERT_FALSE(local.display().empty());
    ASSERT_FALSE(tcp.display().empty());
    std::string semNinguem;
    {
        DisplayMudo passado;
        semNinguem = passado.display();
    }
    const struct {
        std::string nome;
        DisplayServer::Outcome esperado;
    } casos[] = {
        {tela, DisplayServer::Outcome::Answered},
        {local.display(), DisplayServer::Outcome::Silent},
        {local.display() + ".0", DisplayServer::Outcome::Silent},
        {"unix" + local.display(), DisplayServer::Outcome::Silent},
        {tcp.display(), DisplayServer::Outcome::Silent},
        {"tcp/" + tcp.display(), DisplayServer::Outcome::Silent},
        {semNinguem, DisplayServer::Outcome::Unreachable},
        {"host::0", DisplayServer::Outcome::Unknown},
        {"sem-numero", DisplayServer::Outcome::Unknown},
        {":0x", DisplayServer::Outcome::Unknown},
        {"/private/tmp/launch-x/org.x:0", DisplayServer::Outcome::Unknown},
    };
    for (const auto& c : casos) {
        const DisplayServer::Check r = DisplayServer::check(c.nome, std::chrono::milliseconds(300));
        EXPECT_EQ(static_cast<int>(c.esperado), static_cast<int>(r.outcome)) << c.nome << ": " << r.detail;
        EXPECT_FALSE(r.detail.empty()) << c.nome;
    }
}

// A local server whose queue of connections is full takes no connection at all: the toolkit's
// would wait for a place in it, so it counts as silent too, and at once.
TEST(DisplayServerTest, AServerWhoseQueueIsFullIsSilent)
{
    DisplayMudo cheio(DisplayMudo::Via::Local);
    ASSERT_FALSE(cheio.display().empty());
    const std::string caminho = "/tmp/.X11-unix/X" + cheio.display().substr(1);
    sockaddr_un endereco{};
    endereco.sun_family = AF_UNIX;
    std::memcpy(endereco.sun_path + 1, caminho.data(), caminho.size());
    const auto tamanho = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + caminho.size());
    std::vector<int> clientes;
    bool encheu = false;
    while (!encheu && clientes.size() < 1000) {
        clientes.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        encheu = ::connect(clientes.back(), reinterpret_cast<sockaddr*>(&endereco), tamanho) != 0 && errno == EAGAIN;
    }
    ASSERT_TRUE(encheu);
    const DisplayServer::Check r = DisplayServer::check(cheio.display(), std::chrono::minutes(10));
    EXPECT_EQ(static_cast<int>(DisplayServer::Outcome::Silent), static_cast<int>(r.outcome)) << r.detail;
    for (int fd : clientes)
        ::close(fd);
}
