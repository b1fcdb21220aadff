/*
 * Sends the KMS client's requests through Qor::Platform::HttpsClient and turns that client's
 * errors into ExcecaoTimeout or ExcecaoConexao. The constructor checks the address, builds a
 * certificate store if a client certificate is configured, and opens the session that doRequest
 * reuses; download opens one of its own for each fetch. Both start from novoPedido and send
 * through envia, but only download judges the HTTP status: doRequest hands it to its caller, with
 * the total that getTotalCount reads from the headers.
 */
#include <Qor/KMS/Web/WinHttpClienteWeb.h>

#include <Qor/ByteArray.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/Platform/HttpsClient.h>
#include <Qor/X509/Certificate.h>
#include <Qor/X509/ProviderWrapper.h>
#include <Qor/X509/StoreFactory.h>
#include <Qor/X509/StorePkcs12.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <sstream>

namespace Qor::KMS::Web {

const char* const WinHttpClienteWeb::userAgent = "QOr KMS Client";

namespace {

// The step, code and text of the failure go to the log only; the exception carries a fixed
// message. Any kind other than Timeout becomes ExcecaoConexao.
[[noreturn]] void lancaMapeada(const Qor::Platform::HttpsError& e, const char* logger,
                               const char* passo)
{
    Poco::Logger::get(logger).error(std::string(passo) + ": " + std::to_string(e.code()) + " ("
                                    + e.what() + ")");
    if (e.kind() == Qor::Platform::HttpsError::Kind::Timeout)
        throw ExcecaoTimeout("Erro de timeout", std::string());
    throw ExcecaoConexao("Erro de conexão", std::string());
}

void verificaEndereco(const Poco::URI& uri, const char* logger)
{
    const std::string& esquema = uri.getScheme();
    if ((esquema != "http" && esquema != "https") || uri.getHost().empty()) {
        Poco::Logger::get(logger).error("Invalid address: " + uri.toString());
        throw ExcecaoConexao("Erro de conexão", std::string());
    }
}

} // namespace

WinHttpClienteWeb::WinHttpClienteWeb(const ConfiguracaoServico& configuracao)
    : ClienteWebServiceBase(configuracao)
{
    verificaEndereco(uri, "Qor::KMS::Web::WinHttpClienteWeb::connect");
    const ParametrosSSL& ssl = configuracao.parametrosSSL;
    if (ssl.temCertificadoCliente()) {
        // The CA's content is needed here only to build the client certificate's store; requests
        // carry just the file's path.
        auto ca = Qor::ByteArray::readFileBytes(ssl.caminhoCA);
        storeCliente = Qor::X509::StoreFactory::fromPem(ssl.certificadoCliente, ssl.chavePrivada,
                                                        ssl.senhaChave,
                                                        std::string(ca.begin(), ca.end()), 1);
    }
    try {
        sessao = std::make_unique<Qor::Platform::HttpsClient>();
    } catch (const Qor::Platform::HttpsError& e) {
        lancaMapeada(e, "Qor::KMS::Web::WinHttpClienteWeb::configureProxy", "session");
    }
}

WinHttpClienteWeb::~WinHttpClienteWeb()
{
    // Released in the reverse of their dependence: the session, then the chosen certificate, then
    // the store it came from.
    sessao.reset();
    certificadoSelecionado.reset();
    storeCliente.reset();
}

std::shared_ptr<Qor::X509::Certificate> WinHttpClienteWeb::getClientCertificate()
{
    // The first certificate that has a private key is chosen and kept, so CA certificates in the
    // store without one are passed over. With no store, or none that qualifies, the result is null
    // and the next call looks again.
    if (!certificadoSelecionado && storeCliente) {
        for (const auto& certificado : storeCliente->getCertificates()) {
            if (certificado->hasAssociatedPrivateKey()) {
                certificadoSelecionado = certificado;
                break;
            }
        }
    }
    return certificadoSelecionado;
}

Qor::Platform::HttpsRequest WinHttpClienteWeb::novoPedido(const std::string& url,
                                                          const std::string& method,
                                                          std::int32_t segundosExtras) const
{
    Qor::Platform::HttpsRequest pedido;
    pedido.url = url;
    pedido.method = method;
    // Both terms are in seconds: a timeout of 30 with 5 extra gives 35000 ms. The cast makes the
    // sum a long before it is multiplied.
    pedido.timeoutMs = (static_cast<long>(configuracao.timeout) + segundosExtras) * 1000L;
    pedido.caFile = configuracao.parametrosSSL.caminhoCA;
    pedido.systemTrust = true;
    pedido.maxBodyBytes = maximoDaResposta;
    pedido.headerLines.push_back(std::string("User-Agent:") + userAgent);
    pedido.headerLines.push_back("Accept:*/*");
    // Every answer comes from the service itself, never from a cache on the way.
    pedido.headerLines.push_back("Pragma:no-cache");
    pedido.headerLines.push_back("Cache-Control:no-cache");
    return pedido;
}

Qor::Platform::HttpsResponse WinHttpClienteWeb::envia(Qor::Platform::HttpsClient& cliente,
                                                      const Qor::Platform::HttpsRequest& pedido,
                                                      const char* logger) const
{
    try {
        return cliente.perform(pedido);
    } catch (const Qor::Platform::HttpsError& e) {
        // lancaMapeada never returns, so this path needs no return value.
        lancaMapeada(e, logger, "send/receive");
    }
}

// status and totalCount must point to valid storage, as both are written once the answer arrives.
// An HTTP error status does not throw, so the caller has to check it. If the send fails neither is
// written; if the total cannot be parsed, the exception comes after status was set.
std::string WinHttpClienteWeb::doRequest(const std::string& path, const std::string& body,
                                         const std::string& query, const Cabecalhos& headers,
                                         const std::string& method,
                                         const std::string& contentType, std::int32_t* status,
                                         std::uint32_t* totalCount, std::int32_t segundosExtras)
{
    // The address is joined as text: a base address with a path keeps it in front.
    Qor::Platform::HttpsRequest pedido =
        novoPedido(uri.toString() + path + query, method, segundosExtras);
    // A request without a body declares no content type, whatever the caller passed.
    if (!body.empty())
        pedido.headerLines.push_back("Content-Type:" + contentType);
    pedido.headerLines.push_back("Connection:Keep-Alive");
    for (const auto& [nome, valor] : headers)
        pedido.headerLines.push_back(nome + ":" + valor);
    pedido.body = body;
    // Without a certificate the request goes out with no client identity. With one, its key must
    // be at hand too: otherwise the call fails here rather than being sent unauthenticated.
    if (auto certificado = getClientCertificate()) {
        auto chave = certificado->getPrivateKey();
        if (chave && chave->getKey()) {
            pedido.clientCertificateDer = certificado->getPcCertContext()->der();
            pedido.clientKey = chave->getKey();
        } else {
            Poco::Logger::get("Qor::KMS::Web::WinHttpClienteWeb::getClientCertificate")
                .error("WinHttpSetOption WINHTTP_OPTION_CLIENT_CERT_CONTEXT: key not available");
            throw ExcecaoConexao("Erro de conexão", std::string());
        }
    }

    Qor::Platform::HttpsResponse resposta =
        envia(*sessao, pedido, "Qor::KMS::Web::WinHttpClienteWeb::sendRequest");
    *status = static_cast<std::int32_t>(resposta.status);
    *totalCount = getTotalCount(resposta.rawHeaders);
    return resposta.body;
}

std::vector<unsigned char> WinHttpClienteWeb::download(const std::string& url)
{
    const char* logger = "Qor::KMS::Web::WinHttpClienteWeb::download";
    Poco::URI endereco(url);
    verificaEndereco(endereco, logger);

    // A separate session serves this one address, which may name another host. No client
    // certificate is added to the request either, so the service's credentials are not presented
    // there.
    std::unique_ptr<Qor::Platform::HttpsClient> cliente;
    try {
        cliente = std::make_unique<Qor::Platform::HttpsClient>();
    } catch (const Qor::Platform::HttpsError& e) {
        lancaMapeada(e, logger, "session");
    }
    Qor::Platform::HttpsRequest pedido = novoPedido(url, "GET", 0);
    // Only downloads set a redirect limit; doRequest leaves that field as HttpsRequest has it.
    pedido.maxRedirects = maxRedirecionamentos;
    Qor::Platform::HttpsResponse resposta = envia(*cliente, pedido, logger);
    // Anything but 200 is a failure, even another success such as 204. The answer's body is logged
    // through corpoParaLog, and the caller sees only a connection error.
    if (resposta.status != 200) {
        Poco::Logger& log = Poco::Logger::get(logger);
        log.error("Download Error: Status: " + std::to_string(resposta.status));
        log.error(corpoParaLog(resposta.body));
        throw ExcecaoConexao("Erro de conexão", std::string());
    }
    return std::vector<unsigned char>(resposta.body.begin(), resposta.body.end());
}

// Takes the first matching header, whatever its case: "X-Total-Count: 1,234" gives 1234. A missing
// header gives 0, the same as a real total of zero, while a value that is not a number throws.
std::uint32_t getTotalCount(const std::string& rawHeaders)
{
    const std::string nome = "x-total-count:";
    std::istringstream linhas(rawHeaders);
    std::string linha;
    while (std::getline(linhas, linha)) {
        // The colon is part of the compared name, so "X-Total-Counter: 5" does not match. A line
        // shorter than the name yields a shorter substring and is skipped.
        if (Poco::icompare(linha.substr(0, nome.size()), nome) != 0)
            continue;
        // getline leaves the carriage return of a CRLF line ending, and trim removes it along with
        // the space after the colon.
        std::string valor = Poco::trim(linha.substr(nome.size()));
        try {
            // The comma is the thousands separator, not a decimal one.
            return static_cast<std::uint32_t>(Poco::NumberParser::parse(valor, ','));
        } catch (const Poco::Exception& e) {
            Poco::Logger::get("Qor::KMS::Web::getTotalCount")
                .error("countStr: >>" + valor + "<< " + e.displayText());
            throw Poco::Exception(e.message());
        }
    }
    return 0;
}

} // namespace Qor::KMS::Web
