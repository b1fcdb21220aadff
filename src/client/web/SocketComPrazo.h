#pragma once

#include "ChamadasNaRede.h"
#include "ErrosDoTransporte.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace Qor::KMS::Web {

// The connection under the TLS socket: its descriptor is opened close-on-exec, so that a program
// the host starts by its own means (fork and exec, closing nothing) never holds the user's
// connection to the service. The library opens it on each connect, a reconnection's too,
// unless it was given one already connected (usaConexao).
class SocketTcpSemHeranca : public Poco::Net::StreamSocketImpl {
public:
    ~SocketTcpSemHeranca() override;

    // For the next connect only: the descriptor of a connection already made to its address
    // (Sockets::connectFirst), taken over in place of a new one.
    void usaConexao(std::intptr_t descriptor);

    void connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) override;

    // Throws the network library's exception for a system error number.
    [[noreturn]] static void falhaDoSistema(int codigo);

protected:
    void init(int af) override;

private:
    std::intptr_t conexao_ = -1;
};

// A TLS socket whose waits all end at the deadline of the request under way: connecting, the
// handshake, every write and every read. The library waits up to twice a socket time-out inside
// one step (a poll after the timed-out read), and a server that sends a byte now and then would
// restart each wait: so every step waits at most half of what is left and the deadline is
// checked before each. The socket's time-out is changed only when the one it has is longer than
// that (a system call each).
class SocketComPrazo : public Poco::Net::SecureStreamSocketImpl {
public:
    using Relogio = std::chrono::steady_clock;
    using Fim = std::shared_ptr<std::optional<Relogio::time_point>>;

    SocketComPrazo(Poco::Net::Context::Ptr ctx, Fim fim)
        : SocketComPrazo(Poco::AutoPtr<SocketTcpSemHeranca>(new SocketTcpSemHeranca), std::move(ctx), std::move(fim))
    {
    }

    // For the next connection only: the request for a proxy's tunnel (its text), sent on the
    // connection in the clear before the handshake, which then runs through the tunnel.
    void pedeTunel(std::optional<std::string> pedido) { tunel_ = std::move(pedido); }

    // The connection under it, which the session gives the connection it made.
    SocketTcpSemHeranca& tcp() const { return *tcp_; }

    void connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) override;

    int receiveBytes(void* buffer, int length, int flags) override
    {
        const EsperaNaRede espera(sockfd());
        return aguarda(
            recebe_, [this](const Poco::Timespan& t) { setReceiveTimeout(t); },
            [&] { return SecureStreamSocketImpl::receiveBytes(buffer, length, flags); });
    }

    int sendBytes(const void* buffer, int length, int flags) override
    {
        const EsperaNaRede espera(sockfd());
        return aguarda(
            envia_, [this](const Poco::Timespan& t) { setSendTimeout(t); },
            [&] { return SecureStreamSocketImpl::sendBytes(buffer, length, flags); });
    }

private:
    // The library takes a reference of its own to the connection it is given, and keeps it for
    // as long as this socket lives (a new connection reopens it).
    SocketComPrazo(Poco::AutoPtr<SocketTcpSemHeranca> tcp, Poco::Net::Context::Ptr ctx, Fim fim)
        : SecureStreamSocketImpl(tcp.get(), std::move(ctx)), tcp_(tcp.get()), fim_(std::move(fim))
    {
    }

    // The time-out the socket has for one direction (0: not known).
    struct Espera {
        Poco::Timespan::TimeDiff micros = 0;
    };

    // What is left before the deadline; past it, the request has timed out.
    static std::chrono::microseconds resta(Relogio::time_point fim)
    {
        const auto r = std::chrono::duration_cast<std::chrono::microseconds>(fim - Relogio::now());
        if (r.count() <= 0)
            throw Poco::TimeoutException("request deadline passed");
        return r;
    }
    std::chrono::microseconds resta() const { return resta(**fim_); }

    // The proxy's tunnel on the new connection, before the TLS layer sends anything: the
    // request sent in the clear, the header of the answer read, each wait on the proxy outside
    // the request's section and within the deadline. Nothing past that header is read: what
    // follows a tunnel is the service's. An answer other than 200 is refused as the network
    // library's own tunnel refuses it, a header that does not parse as it fails.
    void abreTunel(const std::string& pedido, Relogio::time_point fim);

    // The bytes of one header that come on the connection, up to its empty line, or up to the
    // connection's end. Each read looks at what came without taking it, and takes only what
    // belongs to the header.
    std::string leCabecalhoEmClaro(Relogio::time_point fim);

    template <typename Define, typename Passo>
    int aguarda(Espera& espera, Define&& define, Passo&& umPasso)
    {
        // A connection cut under TLS fails as the connection fault it is.
        const auto passo = [&] {
            try {
                return umPasso();
            } catch (const Poco::Net::SSLException& e) {
                lancaSeCortada(e);
                throw;
            }
        };
        if (!*fim_)
            return passo();
        for (;;) {
            // Kept while between an eighth and a half of what is left, so that requests in a
            // row (each with a new deadline) reuse it; set to a third otherwise.
            const Poco::Timespan::TimeDiff resto = resta().count();
            if (espera.micros == 0 || espera.micros > resto / 2 || espera.micros < resto / 8) {
                espera.micros = std::max<Poco::Timespan::TimeDiff>(resto / 3, 1000);
                define(Poco::Timespan(espera.micros));
            }
            try {
                return passo();
            } catch (const Poco::TimeoutException&) {
                // Time left: wait again.
            }
        }
    }

    SocketTcpSemHeranca* const tcp_;
    Fim fim_;
    Espera recebe_;
    Espera envia_;
    std::optional<std::string> tunel_;
};

class SocketComPrazoHandle : public Poco::Net::SecureStreamSocket {
public:
    explicit SocketComPrazoHandle(Poco::Net::SocketImpl* impl) : SecureStreamSocket(impl) {}
};

} // namespace Qor::KMS::Web
