#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/Web/ClienteWebServiceBase.h>

#include <memory>

namespace Qor::X509 {
class Certificate;
class StorePkcs12;
} // namespace Qor::X509

namespace Qor::Platform {
class HttpsClient;
struct HttpsRequest;
struct HttpsResponse;
} // namespace Qor::Platform

namespace Qor::KMS::Web {

// The client that goes through the system's proxy settings. The service address is joined
// with each request path as text; the server is judged against the system's trust store and
// the configured CA file. A client certificate given as PEM goes through a PKCS#12 store of
// the X.509 library. Failures become ExcecaoTimeout or ExcecaoConexao, never ExcecaoSSL.
class KEYHUB_API WinHttpClienteWeb : public ClienteWebServiceBase {
public:
    explicit WinHttpClienteWeb(const ConfiguracaoServico& configuracao);
    ~WinHttpClienteWeb() override;

    std::string doRequest(const std::string& path, const std::string& body,
                          const std::string& query, const Cabecalhos& headers,
                          const std::string& method, const std::string& contentType,
                          std::int32_t* status, std::uint32_t* totalCount,
                          std::int32_t segundosExtras) override;

    // Only status 200 gives the body; redirects are followed up to maxRedirecionamentos.
    std::vector<unsigned char> download(const std::string& url) override;

    static constexpr int maxRedirecionamentos = 5;
    static const char* const userAgent;

private:
    // The first certificate of the client store that has its private key; chosen once.
    std::shared_ptr<Qor::X509::Certificate> getClientCertificate();
    Qor::Platform::HttpsRequest novoPedido(const std::string& url, const std::string& method,
                                           std::int32_t segundosExtras) const;
    Qor::Platform::HttpsResponse envia(Qor::Platform::HttpsClient& cliente,
                                       const Qor::Platform::HttpsRequest& pedido,
                                       const char* logger) const;

    std::shared_ptr<Qor::X509::Certificate> certificadoSelecionado;
    std::shared_ptr<Qor::X509::StorePkcs12> storeCliente;
    std::unique_ptr<Qor::Platform::HttpsClient> sessao;
};

// The "X-Total-Count" value of a raw header block (exact spelling); 0 when absent. A value
// that does not parse raises Poco::Exception.
KEYHUB_API std::uint32_t getTotalCount(const std::string& rawHeaders);

} // namespace Qor::KMS::Web
