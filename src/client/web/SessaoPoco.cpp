#include "SessaoPoco.h"

#include "ChamadasNaRede.h"
#include "SocketComPrazo.h"

#include <Qor/KMS/Web/TransporteHttps.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/Sockets.h>

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>

#include <sstream>

namespace Qor::KMS::Web {

namespace {

// How long each address of a name has the connection to itself before the next is tried
// beside it, as RFC 8305 recommends: enough for an answer from anywhere on the way, short
// beside the deadline.
constexpr std::chrono::milliseconds kVantagem{250};

// The addresses of a host name, in the order the system's resolver prefers them (every one the
// name has: one of a family the machine cannot reach fails at once, and the next is tried). A
// name is looked up outside the fork's section: the look-up waits on the network (a DNS query),
// and the C library's resolver holds no lock across that wait. It cannot be bounded without a
// thread of its own, which a library in another program's process must not leave behind: it
// lasts what the resolver's own time-outs allow (see Sockets::addressesOf), and one that ends
// past the request's deadline fails the request as that deadline's time-out.
std::vector<std::string> enderecosDe(const std::string& host, const SessaoPoco::Prazo& prazo)
{
    const NaRede naRede;
    Poco::Net::IPAddress ip;
    if (Poco::Net::IPAddress::tryParse(host, ip))
        return {ip.toString()};
    const TransporteHttps::Resolucao resolucao = TransporteHttps::resolucao();
    std::vector<std::string> enderecos;
    {
        const NaEspera foraDaSecao;
        try {
            enderecos = resolucao != nullptr ? std::vector<std::string>{resolucao(host)}
                                             : Qor::Platform::Sockets::addressesOf(host);
        } catch (const Qor::Platform::PlatformError& e) {
            const NaRede naRede;
            throw Poco::Net::HostNotFoundException(e.what());
        }
    }
    if (prazo && std::chrono::steady_clock::now() >= *prazo)
        throw Poco::TimeoutException("request deadline passed in the host name look-up");
    if (enderecos.empty())
        throw Poco::Net::NoAddressFoundException(host);
    return enderecos;
}

} // namespace

void comecaPrazo(Poco::Net::HTTPSClientSession& s,
                 std::optional<std::chrono::steady_clock::time_point>& prazo,
                 const Poco::Timespan& limite,
                 std::chrono::steady_clock::time_point inicio)
{
    const NaRede naRede;
    prazo = inicio + std::chrono::microseconds(limite.totalMicroseconds());
    // The socket bounds each step by what is left of the deadline; these only start it.
    s.setTimeout(limite, limite, limite);
}

Poco::UInt16 portaDe(const Poco::URI& uri)
{
    return uri.getPort(); // the explicit port, else the scheme's well-known one
}

std::string alvoDe(const Poco::URI& uri)
{
    std::string alvo = uri.getPathEtc();
    return alvo.empty() ? "/" : alvo;
}

std::ostream& SessaoPoco::sendRequest(Poco::Net::HTTPRequest& request)
{
    const NaRede naRede;
    struct Enviado {
        SessaoPoco& s;
        ~Enviado() { s.aberta_ = false; }
    } enviado{*this};
    // The library's own test before it sends a request.
    if (!pelaBiblioteca() && (!connected() || !getKeepAlive() || mustReconnect())) {
        close();
        conecta();
        aberta_ = true;
    }
    primeiraEscrita_ = true;
    return HTTPSClientSession::sendRequest(request);
}

int SessaoPoco::proximoByte()
{
    const NaRede naRede;
    return get();
}

int SessaoPoco::leBytes(char* buffer, int n)
{
    const NaRede naRede;
    return read(buffer, n);
}

bool SessaoPoco::conexaoOciosaPerdida()
{
    const NaRede naRede;
    if (!connected())
        return false;
    try {
        return buffered() > 0 || socket().available() > 0
            || Qor::Platform::Sockets::inputPending(socket().impl()->sockfd());
    } catch (const Poco::Exception&) {
        return true;
    }
}

std::istream& SessaoPoco::receiveResponse(Poco::Net::HTTPResponse& resposta)
{
    const NaRede naRede;
    for (;;) {
        std::istream& in = HTTPSClientSession::receiveResponse(resposta);
        const int status = resposta.getStatus();
        if (status < 100 || status >= 200 || status == Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS)
            return in;
    }
}

bool SessaoPoco::mustReconnect() const
{
    const NaRede naRede;
    return !aberta_ && HTTPSClientSession::mustReconnect();
}

int SessaoPoco::write(const char* buffer, std::streamsize length)
{
    const NaRede naRede;
    if (pelaBiblioteca())
        return HTTPSClientSession::write(buffer, length);
    if (!primeiraEscrita_)
        return HTTPSession::write(buffer, length);
    primeiraEscrita_ = false;
    try {
        return HTTPSession::write(buffer, length);
    } catch (const Poco::IOException&) {
        close();
        conecta();
        const int escritos = HTTPSession::write(buffer, length);
        clearException();
        return escritos;
    }
}

template <typename Conecta>
void SessaoPoco::aUmDosEnderecos(std::vector<std::string> enderecos, Poco::UInt16 porta,
                                 SocketComPrazo& socket, Conecta&& conecta)
{
    const NaRede naRede;
    const auto fim = prazo_ && *prazo_ ? **prazo_
                                       : std::chrono::steady_clock::now()
            + std::chrono::microseconds(getTimeout().totalMicroseconds());
    for (;;) {
        Qor::Platform::Sockets::Connection tcp;
        {
            const NaEspera foraDaSecao;
            tcp = Qor::Platform::Sockets::connectFirst(enderecos, porta, kVantagem, fim);
        }
        if (TransporteHttps::saidaComecou()) {
            Qor::Platform::Sockets::close(tcp.descriptor);
            throw Poco::Net::ConnectionAbortedException("O processo está terminando");
        }
        if (tcp.descriptor < 0) {
            if (tcp.timedOut)
                throw Poco::TimeoutException("connect timed out");
            SocketTcpSemHeranca::falhaDoSistema(tcp.error);
        }
        const Poco::Net::SocketAddress endereco(enderecos[tcp.address], porta);
        socket.tcp().usaConexao(tcp.descriptor);
        try {
            conecta(endereco);
            return;
        } catch (const Poco::Net::SSLException&) {
            throw;
        } catch (const Poco::Net::HTTPException&) {
            throw;
        } catch (const Poco::Net::NetException&) {
            enderecos.erase(enderecos.begin() + static_cast<std::ptrdiff_t>(tcp.address));
            if (enderecos.empty())
                throw;
            close();
        }
    }
}

void SessaoPoco::conecta()
{
    const NaRede naRede;
    const Prazo prazo = prazo_ ? *prazo_ : Prazo();
    auto* const socketComPrazo = dynamic_cast<SocketComPrazo*>(socket().impl());
    if (socketComPrazo == nullptr)
        throw Poco::IllegalStateException("session without its own socket");
    if (!peloProxy()) {
        aUmDosEnderecos(enderecosDe(getHost(), prazo), getPort(), *socketComPrazo,
                        [this](const Poco::Net::SocketAddress& a) { HTTPSClientSession::connect(a); });
        return;
    }
    const std::vector<std::string> proxies = enderecosDe(getProxyHost(), prazo);
    const ProxyConfig comProxy = getProxyConfig();
    struct DeVolta {
        SessaoPoco& s;
        SocketComPrazo& socket;
        const ProxyConfig& configuracao;
        ~DeVolta()
        {
            const NaRede naRede;
            socket.pedeTunel(std::nullopt);
            s.setProxyConfig(configuracao);
        }
    } deVolta{*this, *socketComPrazo, comProxy};
    const std::string tunel = pedidoDeTunel();
    ProxyConfig semProxy = comProxy;
    semProxy.host.clear();
    setProxyConfig(semProxy);
    aUmDosEnderecos(proxies, getProxyPort(), *socketComPrazo, [&](const Poco::Net::SocketAddress& a) {
        socketComPrazo->pedeTunel(tunel);
        HTTPSClientSession::connect(a);
    });
}

std::string SessaoPoco::pedidoDeTunel()
{
    const NaRede naRede;
    Poco::Net::HTTPRequest pedido(Poco::Net::HTTPRequest::HTTP_CONNECT,
                                  getHost() + ":" + std::to_string(getPort()),
                                  Poco::Net::HTTPMessage::HTTP_1_1);
    pedido.set(Poco::Net::HTTPMessage::PROXY_CONNECTION, Poco::Net::HTTPMessage::CONNECTION_KEEP_ALIVE);
    pedido.set(Poco::Net::HTTPRequest::HOST, getHost());
    proxyAuthenticateImpl(pedido, getProxyConfig());
    std::ostringstream texto;
    pedido.write(texto);
    return texto.str();
}

} // namespace Qor::KMS::Web
