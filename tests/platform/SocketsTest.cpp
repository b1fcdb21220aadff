/*
 * Checks over real loopback connections that Sockets::inputPending is true once bytes, a close or
 * a reset have arrived from the peer, and false while the connection is idle.
 */
#include <Qor/Platform/Sockets.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <functional>

using Qor::Platform::Sockets;

TEST(SocketsTest, InputPendingSeesBytesThePeersCloseAndItsResetButNotAnIdleConnection)
{
    struct Caso {
        const char* nome;
        std::function<void(Poco::Net::StreamSocket&)> doPar;
    };
    const Caso casos[] = {
        {"bytes", [](Poco::Net::StreamSocket& par) { par.sendBytes("x", 1); }},
        {"close", [](Poco::Net::StreamSocket& par) { par.close(); }},
        {"reset",
         [](Poco::Net::StreamSocket& par) {
             // Linger on with a time of zero makes close() send a reset, not an orderly end.
             par.setLinger(true, 0);
             par.close();
         }},
    };
    Poco::Net::ServerSocket servidor(Poco::Net::SocketAddress("127.0.0.1", 0));
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        Poco::Net::StreamSocket cliente(servidor.address());
        Poco::Net::StreamSocket par = servidor.acceptConnection();
        const auto descritor = cliente.impl()->sockfd();
        EXPECT_FALSE(Sockets::inputPending(descritor));

        caso.doPar(par);
        // What the peer did may take a moment to arrive; without this wait the next check could
        // run too early.
        ASSERT_TRUE(cliente.poll(Poco::Timespan(30, 0), Poco::Net::Socket::SELECT_READ));
        EXPECT_TRUE(Sockets::inputPending(descritor));
    }
    // An invalid descriptor reads as pending.
    EXPECT_TRUE(Sockets::inputPending(-1));
}
