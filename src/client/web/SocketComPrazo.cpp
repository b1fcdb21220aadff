#include "SocketComPrazo.h"

#include "ContextoTls.h"
#include "ErrosDoTransporte.h"

#include <Qor/Platform/Sockets.h>

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>

#include <openssl/x509.h>

#include <algorithm>
#include <sstream>
#include <string_view>
#include <utility>

namespace Qor::KMS::Web {

void SocketTcpSemHeranca::init(int af)
{
    const NaRede naRede;
    const std::intptr_t fd = Qor::Platform::Sockets::newStreamSocket(af);
    if (fd < 0)
        error();
    reset(static_cast<poco_socket_t>(fd));
}

SocketTcpSemHeranca::~SocketTcpSemHeranca()
{
    Qor::Platform::Sockets::close(std::exchange(conexao_, -1));
}

void SocketTcpSemHeranca::usaConexao(std::intptr_t descriptor)
{
    Qor::Platform::Sockets::close(std::exchange(conexao_, descriptor));
}

void SocketTcpSemHeranca::connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout)
{
    const std::intptr_t dada = std::exchange(conexao_, -1);
    if (dada < 0) {
        StreamSocketImpl::connect(address, timeout);
        return;
    }
    if (initialized())
        close();
    reset(static_cast<poco_socket_t>(dada));
}

void SocketTcpSemHeranca::falhaDoSistema(int codigo)
{
    const NaRede naRede;
    error(codigo);
    throw Poco::Net::NetException("error " + std::to_string(codigo));
}

void SocketComPrazo::connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout)
{
    const NaRede naRede;
    // A new connection has the session's time-outs again.
    recebe_ = envia_ = Espera();
    const std::optional<std::string> tunel = std::exchange(tunel_, std::nullopt);
    // Before the library makes the socket there is none to end: the TCP connection's wait
    // ends at its own time.
    if (!*fim_ && !tunel) {
        const EsperaNaRede espera(sockfd());
        SecureStreamSocketImpl::connect(address, timeout);
        return;
    }
    // Outside a request (none connects there) the connection's own time-out bounds it.
    const Relogio::time_point fim =
        *fim_ ? **fim_ : Relogio::now() + std::chrono::microseconds(timeout.totalMicroseconds());
    // The library's connect would shake hands within time-outs of its own: the TCP
    // connection takes what is left, the handshake runs here in bounded steps.
    setLazyHandshake(true);
    {
        const EsperaNaRede espera(sockfd());
        SecureStreamSocketImpl::connect(address, Poco::Timespan(resta(fim).count()));
    }
    if (tunel)
        abreTunel(*tunel, fim);
    // The handshake's steps run inside the request's section and only its waits for the server
    // outside it: while it lasts the connection does not block, so each step does what the
    // data that came allows and says what it waits for. OpenSSL's process-wide locks (its
    // tables, its random source) are taken inside the steps, never across a wait.
    struct BloqueiaDeNovo {
        SocketTcpSemHeranca* tcp;
        ~BloqueiaDeNovo()
        {
            try {
                tcp->setBlocking(true);
            } catch (const Poco::Exception&) {
                // A connection already closed: the next one blocks again (its connect does).
            }
        }
    } depois{tcp_};
    tcp_->setBlocking(false);
    int feito = 0;
    t_recusaDaCadeia = X509_V_OK;
    for (;;) {
        try {
            feito = completeHandshake();
        } catch (const Poco::Net::SSLException& e) {
            // A connection cut in the handshake is the connection's fault, before anything of
            // the request left: the session tries the name's other addresses.
            if (t_recusaDaCadeia == X509_V_OK) {
                lancaSeCortada(e);
                throw;
            }
            throw Poco::Net::SSLException(e.message() + " ("
                                          + X509_verify_cert_error_string(t_recusaDaCadeia) + ")");
        }
        if (feito != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ
            && feito != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE)
            break;
        const int modo = feito == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ
                             ? Poco::Net::Socket::SELECT_READ
                             : Poco::Net::Socket::SELECT_WRITE;
        const EsperaNaRede espera(sockfd());
        if (!tcp_->poll(Poco::Timespan(resta(fim).count()), modo))
            throw Poco::TimeoutException("handshake step");
    }
    if (feito != 1)
        throw Poco::Net::ConnectionResetException("The connection was closed in the TLS handshake");
    verifyPeerCertificate();
}

void SocketComPrazo::abreTunel(const std::string& pedido, Relogio::time_point fim)
{
    const NaRede naRede;
    // A request that fits the new connection's empty buffer: one send, bounded all the same.
    tcp_->setSendTimeout(Poco::Timespan(resta(fim).count()));
    {
        const EsperaNaRede espera(tcp_->sockfd());
        tcp_->sendBytes(pedido.data(), static_cast<int>(pedido.size()), MSG_NOSIGNAL);
    }
    Poco::Net::HTTPResponse resposta;
    do {
        resposta.clear();
        const std::string lido = leCabecalhoEmClaro(fim);
        if (lido.empty())
            throw Poco::Net::ConnectionResetException(
                "The proxy closed the connection without answering the tunnel's request");
        std::istringstream cabecalho(lido);
        resposta.read(cabecalho);
    } while (resposta.getStatus() == Poco::Net::HTTPResponse::HTTP_CONTINUE);
    if (resposta.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
        throw Poco::Net::HTTPException("Cannot establish proxy connection", resposta.getReason());
}

std::string SocketComPrazo::leCabecalhoEmClaro(Relogio::time_point fim)
{
    const NaRede naRede;
    constexpr std::string_view fimDoCabecalho = "\r\n\r\n";
    // Far more than a proxy's answer says before its tunnel.
    constexpr std::size_t maximo = 64 * 1024;
    std::string lido;
    char buffer[4096];
    for (;;) {
        tcp_->setReceiveTimeout(Poco::Timespan(resta(fim).count()));
        int vistos = 0;
        {
            const EsperaNaRede espera(tcp_->sockfd());
            vistos = tcp_->receiveBytes(buffer, sizeof buffer, MSG_PEEK);
        }
        if (vistos <= 0)
            return lido;
        const std::size_t antes = lido.size();
        lido.append(buffer, static_cast<std::size_t>(vistos));
        // The empty line may begin in what was taken before.
        const std::size_t fimEm = lido.find(fimDoCabecalho, antes < 3 ? 0 : antes - 3);
        const std::size_t meus =
            fimEm == std::string::npos ? lido.size() : fimEm + fimDoCabecalho.size();
        lido.resize(meus);
        // Already there: taking them does not wait.
        for (std::size_t tomados = antes; tomados < meus;) {
            const std::size_t parte = std::min(meus - tomados, sizeof buffer);
            const int n = tcp_->receiveBytes(buffer, static_cast<int>(parte));
            if (n <= 0)
                throw Poco::Net::ConnectionResetException("proxy connection");
            tomados += static_cast<std::size_t>(n);
        }
        if (fimEm != std::string::npos)
            return lido;
        if (lido.size() > maximo)
            throw Poco::Net::MessageException("The proxy's answer has too long a header");
    }
}

} // namespace Qor::KMS::Web
