#include "SessaoPoco.h"

#include "ChamadasNaRede.h"
#include "SocketComPrazo.h"

#include <Qor/KMS/Web/TransporteHttps.h>
#include <Qor/Platform/Sockets.h>

#include <Poco/Net/DNS.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>

#include <sstream>

namespace Qor::KMS::Web {

namespace {

// The addresses of a host's port, every one the name has (one of a family the machine cannot
// reach fails at once, and the next is tried). A name is looked up outside the fork's section:
// the look-up waits on the network (a DNS query), and neither the network library's look-up nor
// the C library's resolver holds a lock across that wait. It cannot be bounded without a thread
// of its own, which a library in another program's process must not leave behind: it lasts what
// the resolver's own time-outs allow (resolv.conf), and one that ends past the request's
// deadline fails the request as that deadline's time-out.
std::vector<Poco::Net::SocketAddress>
enderecosDe(const std::string& host, Poco::UInt16 porta,
            const SessaoPoco::Prazo& prazo)
{
    const NaRede naRede;
    Poco::Net::IPAddress ip;
    if (Poco::Net::IPAddress::tryParse(host, ip))
        return {Poco::Net::SocketAddress(ip, porta)};
    const TransporteHttps::Resolucao resolucao = TransporteHttps::resolucao();
    std::vector<Poco::Net::SocketAddress> enderecos;
    {
        const NaEspera foraDaSecao;
        if (resolucao != nullptr) {
            enderecos.emplace_back(resolucao(host), porta);
        } else {
            const Poco::Net::HostEntry nome = Poco::Net::DNS::hostByName(host, 0);
            for (const Poco::Net::IPAddress& a : nome.addresses())
                enderecos.emplace_back(a, porta);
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

bool SessaoPoco::conexaoOciosaPerdida()
{
    if (!connected())
        return false;
    try {
        return buffered() > 0 || socket().available() > 0
            || Qor::Platform::Sockets::inputPending(socket().impl()->sockfd());
    } catch (const Poco::Exception&) {
        return true;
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

void SessaoPoco::conecta()
{
    const NaRede naRede;
    const Prazo prazo = prazo_ ? *prazo_ : Prazo();
    if (!peloProxy()) {
        aCadaEndereco(enderecosDe(getHost(), getPort(), prazo),
                      [this](const Poco::Net::SocketAddress& a) { HTTPSClientSession::connect(a); });
        return;
    }
    const std::vector<Poco::Net::SocketAddress> proxies = enderecosDe(getProxyHost(), getProxyPort(), prazo);
    auto* const socketComPrazo = dynamic_cast<SocketComPrazo*>(socket().impl());
    if (socketComPrazo == nullptr)
        throw Poco::IllegalStateException("session without its own socket");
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
    aCadaEndereco(proxies, [&](const Poco::Net::SocketAddress& a) {
        socketComPrazo->pedeTunel(tunel);
        HTTPSClientSession::connect(a);
    });
}

template <typename Conecta>
void SessaoPoco::aCadaEndereco(const std::vector<Poco::Net::SocketAddress>& enderecos, Conecta&& conecta)
{
    for (std::size_t i = 0;; ++i) {
        try {
            conecta(enderecos[i]);
            return;
        } catch (const Poco::Net::SSLException&) {
            throw;
        } catch (const Poco::Net::HTTPException&) {
            throw;
        } catch (const Poco::Net::NetException&) {
            if (i + 1 >= enderecos.size())
                throw;
            close();
        }
    }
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
