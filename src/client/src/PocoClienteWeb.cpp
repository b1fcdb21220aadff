#include <Qor/KMS/Web/PocoClienteWeb.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/MediaType.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <sstream>

namespace Qor::KMS::Web {

const char* const PocoClienteWeb::cipherList = "ALL:!ADH:!aNULL:!LOW:!EXP:!MD5:@STRENGTH";

namespace {

// Once per process and never undone: releasing the last count would shut the process-wide SSL
// manager down under the feet of every other client.
void inicializaTls()
{
    static std::once_flag flag;
    std::call_once(flag, [] { Poco::Net::initializeSSL(); });
}

std::string leCorpo(std::istream& in)
{
    std::string corpo;
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        corpo.append(buffer, static_cast<std::size_t>(in.gcount()));
    return corpo;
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

} // namespace

PocoClienteWeb::PocoClienteWeb(const ConfiguracaoServico& configuracao)
    : ClienteWebServiceBase(configuracao)
{
    inicializaTls();
    contexto = criaContexto(uri.getHost(), true);
    sessao = std::make_shared<Poco::Net::HTTPSClientSession>(uri.getHost(), portaDe(uri), contexto);
    sessao->setKeepAlive(true);
    configuraProxy(*sessao);
}

PocoClienteWeb::~PocoClienteWeb()
{
    sessao.reset();
}

Poco::Net::Context::Ptr PocoClienteWeb::criaContexto(const std::string& host,
                                                     bool comCertificadoCliente) const
{
    const ParametrosSSL& ssl = configuracao.parametrosSSL;
    Poco::Net::Context::Params params;
    params.caLocation = ssl.caminhoCA;
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    params.verificationDepth = 9;
    params.loadDefaultCAs = false;
    params.cipherList = cipherList;
    Poco::Net::Context::Ptr ctx = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);

    // A chain that does not verify ends the handshake, decided by OpenSSL alone: the process-wide
    // manager's certificate handlers (which may ask on a console) are never consulted.
    SSL_CTX_set_verify(ctx->sslContext(), SSL_VERIFY_PEER, nullptr);
    // The host name is checked inside the handshake too, for every host: the library's own
    // check after it exempts loopback addresses.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx->sslContext());
    Poco::Net::IPAddress ip;
    if (Poco::Net::IPAddress::tryParse(host, ip))
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());

    if (comCertificadoCliente && ssl.temCertificadoCliente()) {
        std::istringstream certificado(ssl.certificadoCliente);
        ctx->useCertificate(Poco::Crypto::X509Certificate(certificado));
        std::istringstream chave(ssl.chavePrivada);
        ctx->usePrivateKey(Poco::Crypto::EVPPKey(nullptr, &chave, ssl.senhaChave));
    }
    return ctx;
}

void PocoClienteWeb::configuraProxy(Poco::Net::HTTPSClientSession& s) const
{
    const ConfiguracaoProxy& proxy = configuracao.proxy;
    if (proxy.usarProxySO || !proxy.host.empty()) {
        s.setProxy(proxy.host, proxy.porta);
        if (!proxy.login.empty())
            s.setProxyCredentials(proxy.login, proxy.senha);
    }
}

std::string PocoClienteWeb::doRequest(const std::string& path, const std::string& body,
                                      const std::string& query, const Cabecalhos& headers,
                                      const std::string& method, const std::string& contentType,
                                      std::int32_t* status, std::uint32_t* totalCount,
                                      std::int32_t segundosExtras)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::Web::PocoClienteWeb::doRequest");
    std::string corpo;
    std::string tipoResposta;
    try {
        Poco::Net::HTTPRequest request(method, path + query, Poco::Net::HTTPMessage::HTTP_1_1);
        request.add("Accept", "*/*");
        request.setKeepAlive(true);
        for (const auto& [nome, valor] : headers)
            request.add(nome, valor);
        if (!body.empty()) {
            request.setContentType(Poco::Net::MediaType(contentType));
            request.setContentLength(static_cast<std::streamsize>(body.size()));
        }

        const Poco::Timespan limite(static_cast<long>(configuracao.timeout) + segundosExtras, 0);
        sessao->setTimeout(limite);
        // Poco 1.11 hands a session's time-out to its socket only on connecting: a kept-alive
        // connection would keep the limit of the request that opened it.
        if (sessao->connected()) {
            sessao->socket().setReceiveTimeout(limite);
            sessao->socket().setSendTimeout(limite);
        }

        std::ostream& out = sessao->sendRequest(request);
        if (!body.empty())
            out.write(body.data(), static_cast<std::streamsize>(body.size()));

        Poco::Net::HTTPResponse response;
        std::istream& in = sessao->receiveResponse(response);
        corpo = leCorpo(in);

        unsigned total = 0;
        if (!response.has("X-Total-Count")
            || !Poco::NumberParser::tryParseUnsigned(response.get("X-Total-Count"), total, ','))
            total = 0;
        *totalCount = total;
        *status = static_cast<std::int32_t>(response.getStatus());
        tipoResposta = response.getContentType();
    } catch (const Poco::Net::SSLException& e) {
        log.error("SSLException: " + e.displayText());
        sessao->reset();
        throw ExcecaoSSL(e.message(), std::string());
    } catch (const Poco::Net::NetException& e) {
        log.error("NetException: " + e.displayText());
        sessao->reset();
        throw ExcecaoConexao(e.message(), std::string());
    } catch (const Poco::TimeoutException& e) {
        log.error("TimeoutException: " + e.displayText());
        sessao->reset();
        throw ExcecaoTimeout("Erro de timeout", std::string());
    } catch (const Poco::Exception& e) {
        log.error(e.displayText());
        sessao->reset();
        throw Qor::ExcecaoSistema(e.name() + std::string(": ") + e.message());
    }

    if (tipoResposta.empty() || tipoResposta.find("application/json") != std::string::npos
        || tipoResposta.find("image/png") != std::string::npos)
        return corpo;

    log.error("ContentType: " + tipoResposta + " - " + corpoParaLog(corpo));
    throw Qor::ExcecaoCliente();
}

std::vector<unsigned char> PocoClienteWeb::download(const std::string& url)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::Web::PocoClienteWeb::download");
    // Verified like every other connection, but without the client certificate: a download
    // address is not necessarily the service's.
    Poco::URI endereco(url);
    for (int redirecionamentos = 0;; ++redirecionamentos) {
        Poco::Net::HTTPSClientSession s(endereco.getHost(), portaDe(endereco),
                                        criaContexto(endereco.getHost(), false));
        s.setTimeout(Poco::Timespan(static_cast<long>(configuracao.timeout), 0));
        configuraProxy(s);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, alvoDe(endereco),
                                       Poco::Net::HTTPMessage::HTTP_1_0);
        request.setKeepAlive(false);
        s.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::string corpo = leCorpo(s.receiveResponse(response));

        if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_MOVED_PERMANENTLY
            && response.has("Location")) {
            if (redirecionamentos >= maxRedirecionamentos) {
                log.error("Too many redirects: " + url);
                throw ExcecaoConexao("Erro de conexão", std::string());
            }
            endereco = Poco::URI(endereco, response.get("Location"));
            continue;
        }
        return std::vector<unsigned char>(corpo.begin(), corpo.end());
    }
}

} // namespace Qor::KMS::Web
