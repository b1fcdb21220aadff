#include "TransportePoco.h"

#include "ChamadasNaRede.h"
#include "ContextoTls.h"
#include "ErrosDoTransporte.h"
#include "LeituraDaResposta.h"
#include "SessaoPoco.h"
#include "SocketComPrazo.h"

#include <Qor/KMS/Web/PocoClienteWeb.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/Platform/ProcessTable.h>

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/MediaType.h>
#include <Poco/NumberParser.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <sstream>
#include <utility>

namespace Qor::KMS::Web {

TransportePoco::TransportePoco(const ConfiguracaoServico& configuracao)
    : configuracao(configuracao), uri(configuracao.getUrl()), prazo(std::make_shared<Prazo>())
{
    // The library's one-time start is made once per process (std::call_once), which a fork
    // leaves sound.
    inicializaTls();
}

void TransportePoco::prepara()
{
    const Chamada chamada;
    const NaRede naRede;
    sessaoPronta();
}

SessaoPoco& TransportePoco::sessaoPronta()
{
    const NaRede naRede;
    deixaSessaoDoPai();
    if (!sessao) {
        if (TransporteHttps::saidaComecou())
            recusaNaSaida();
        if (!contexto)
            contexto = criaContexto(uri.getHost(), true);
        sessao = novaSessao(uri, contexto, prazo);
        processoDaSessao = Qor::Platform::ProcessTable::currentPid();
    } else if (sessao->conexaoOciosaPerdida()) {
        // The next request opens a new connection.
        sessao->reset();
    }
    return *sessao;
}

TransportePoco::~TransportePoco()
{
    encerraSessao();
}

void TransportePoco::encerraSessao()
{
    const NaRede naRede;
    deixaSessaoDoPai();
    if (TransporteHttps::saidaComecou()) {
        if (sessao)
            guardaSessao(std::move(sessao));
        if (contexto)
            (void)contexto.duplicate();
    }
    sessao.reset();
    contexto = nullptr;
}

void TransportePoco::deixaSessaoDoPai()
{
    // The connection is the parent's: closing it here would end its TLS session for the parent
    // as well, so it is left as it is. So is the TLS context it was made in (a context is made
    // with its session): a handshake of a parent's thread may have held its locks at the fork.
    if (sessao && processoDaSessao != Qor::Platform::ProcessTable::currentPid()) {
        guardaSessao(std::move(sessao));
        sessao.reset();
        if (contexto)
            (void)contexto.duplicate();
        contexto = nullptr;
    }
}

Poco::Net::Context::Ptr TransportePoco::criaContexto(const std::string& host,
                                                     bool comCertificadoCliente) const
{
    const NaRede naRede;
    const ParametrosSSL& ssl = configuracao.parametrosSSL;
    X509_STORE* repositorio = repositorioDaCA(ssl.caminhoCA);
    Poco::Net::Context::Params params;
    params.caLocation = repositorio != nullptr ? std::string() : ssl.caminhoCA;
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    params.verificationDepth = 9;
    params.loadDefaultCAs = false;
    params.cipherList = PocoClienteWeb::cipherList;
    Poco::Net::Context::Ptr ctx;
    try {
        // The CA bundle above may take long to decode; the context's making takes the
        // library's manager, which the exit destroys.
        const PassoNaBiblioteca naBiblioteca;
        ctx = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    } catch (...) {
        X509_STORE_free(repositorio);
        throw;
    }
    if (repositorio != nullptr) {
        SSL_CTX_set1_cert_store(ctx->sslContext(), repositorio);
        X509_STORE_free(repositorio);
    }

    // A chain that does not verify ends the handshake, decided by OpenSSL alone: the process-wide
    // manager's certificate handlers (which may ask on a console) are never consulted.
    SSL_CTX_set_verify(ctx->sslContext(), SSL_VERIFY_PEER, &anotaRecusaDaCadeia);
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

std::unique_ptr<SessaoPoco>
TransportePoco::novaSessao(const Poco::URI& endereco, Poco::Net::Context::Ptr ctx,
                           const std::shared_ptr<Prazo>& fim) const
{
    const NaRede naRede;
    auto s = std::make_unique<SessaoPoco>(
        SocketComPrazoHandle(new SocketComPrazo(std::move(ctx), fim)));
    s->limitaPor(fim);
    // Kept alive, so that the connection SessaoPoco opens before a request is the one it goes
    // on (the library closes one that is not before each request): a request that wants it
    // closed after it says so itself (Connection: close).
    s->setKeepAlive(true);
    s->setHost(endereco.getHost());
    s->setPort(portaDe(endereco));
    configuraProxy(*s);
    return s;
}

void TransportePoco::configuraProxy(Poco::Net::HTTPSClientSession& s) const
{
    const NaRede naRede;
    const ConfiguracaoProxy& proxy = configuracao.proxy;
    if (proxy.usarProxySO || !proxy.host.empty()) {
        s.setProxy(proxy.host, proxy.porta);
        if (!proxy.login.empty())
            s.setProxyCredentials(proxy.login, proxy.senha);
    }
}

std::string TransportePoco::doRequest(const std::string& path, const std::string& body,
                                      const std::string& query,
                                      const ClienteWebServiceBase::Cabecalhos& headers,
                                      const std::string& method, const std::string& contentType,
                                      std::int32_t* status, std::uint32_t* totalCount,
                                      std::int32_t segundosExtras)
{
    // Looked up only for a failure: the map of loggers is shared and locked.
    const auto log = []() -> Poco::Logger& {
        return Poco::Logger::get("Qor::KMS::Web::PocoClienteWeb::doRequest");
    };
    const auto inicio = std::chrono::steady_clock::now();
    // Between requests a kept-alive connection waits without a deadline.
    struct FimDoPedido {
        Prazo& prazo;
        ~FimDoPedido() { prazo.reset(); }
    } fimDoPedido{*prazo};
    std::string corpo;
    std::string tipoResposta;
    const Chamada chamada;
    const NaRede naRede;
    // A failure once the exit began is the exit's (its wait was ended): the session is left as
    // it is, and the request fails as one refused.
    const auto falha = [&](const char* classe, const Poco::Exception& e) {
        const NaRede naRede;
        log().error(classe + e.displayText());
        if (TransporteHttps::saidaComecou())
            recusaNaSaida();
        if (sessao)
            sessao->reset();
    };
    traduzFalhas(
        [&] {
            const NaRede naRede;
            SessaoPoco& conexao = sessaoPronta();
            Poco::Net::HTTPRequest request(method, path + query, Poco::Net::HTTPMessage::HTTP_1_1);
            request.add("Accept", "*/*");
            request.setKeepAlive(true);
            for (const auto& [nome, valor] : headers)
                request.add(nome, valor);
            if (!body.empty()) {
                // The one type every request of the service sends needs no parsing.
                if (contentType == "application/json")
                    request.setContentType(contentType);
                else
                    request.setContentType(Poco::Net::MediaType(contentType));
                request.setContentLength(static_cast<std::streamsize>(body.size()));
            }

            const Poco::Timespan limite(static_cast<long>(configuracao.timeout) + segundosExtras, 0);
            comecaPrazo(conexao, *prazo, limite, inicio);

            std::ostream& out = conexao.sendRequest(request);
            if (!body.empty())
                out.write(body.data(), static_cast<std::streamsize>(body.size()));

            Poco::Net::HTTPResponse response;
            std::istream& in = conexao.receiveResponse(response);
            corpo = leCorpo(in, conexao, response, method == Poco::Net::HTTPRequest::HTTP_HEAD);
            // The exit may have cut the answer short: it is not taken.
            if (TransporteHttps::saidaComecou())
                recusaNaSaida();

            unsigned total = 0;
            if (!response.has("X-Total-Count")
                || !Poco::NumberParser::tryParseUnsigned(response.get("X-Total-Count"), total, ','))
                total = 0;
            *totalCount = total;
            *status = static_cast<std::int32_t>(response.getStatus());
            tipoResposta = response.getContentType();
        },
        falha);

    if (tipoResposta.empty() || tipoResposta.find("application/json") != std::string::npos
        || tipoResposta.find("image/png") != std::string::npos)
        return corpo;

    log().error("ContentType: " + tipoResposta + " - " + ClienteWebServiceBase::corpoParaLog(corpo));
    throw Qor::ExcecaoCliente();
}

std::vector<unsigned char> TransportePoco::download(const std::string& url)
{
    const Chamada chamada;
    const NaRede naRede;
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::Web::PocoClienteWeb::download");
    // Verified like every other connection, but without the client certificate: a download
    // address is not necessarily the service's.
    Poco::URI endereco(url);
    for (int redirecionamentos = 0;; ++redirecionamentos) {
        auto fim = std::make_shared<Prazo>();
        auto sessaoDownload = novaSessao(endereco, criaContexto(endereco.getHost(), false), fim);
        SessaoPoco& s = *sessaoDownload;
        comecaPrazo(s, *fim, Poco::Timespan(static_cast<long>(configuracao.timeout), 0),
                    std::chrono::steady_clock::now());

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, alvoDe(endereco),
                                       Poco::Net::HTTPMessage::HTTP_1_0);
        request.setKeepAlive(false);
        s.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = s.receiveResponse(response);
        std::string corpo = leCorpo(in, s, response);

        if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_MOVED_PERMANENTLY
            && response.has("Location")) {
            if (redirecionamentos >= PocoClienteWeb::maxRedirecionamentos) {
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

extern "C" Qor::KMS::Web::TransporteHttps*
keyhub_web_transporte_poco(const Qor::KMS::Web::ConfiguracaoServico* configuracao)
{
    return new Qor::KMS::Web::TransportePoco(*configuracao);
}