#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/Web/ClienteWebServiceBase.h>

#include <memory>

namespace Qor::KMS::Web {

class TransporteHttps;

// HTTPS over Poco NetSSL and OpenSSL. Its TLS settings live in its own contexts: building or
// destroying a client changes nothing process-wide, so clients on other threads are unaffected.
// The server is verified against the configured CA file on every connection. The transport, and
// the library it lives in, come with the first request, unless the configuration needs them at
// once (see the constructor).
class KEYHUB_API PocoClienteWeb : public ClienteWebServiceBase {
public:
    // A CA file that cannot be read, an empty CA path and a client certificate are taken here,
    // so that they fail the construction; a readable bundle is decoded at the first request.
    explicit PocoClienteWeb(const ConfiguracaoServico& configuracao);
    ~PocoClienteWeb() override;

    std::string doRequest(const std::string& path, const std::string& body,
                          const std::string& query, const Cabecalhos& headers,
                          const std::string& method, const std::string& contentType,
                          std::int32_t* status, std::uint32_t* totalCount,
                          std::int32_t segundosExtras) override;

    // Follows at most maxRedirecionamentos "301" answers; every other status returns its body.
    std::vector<unsigned char> download(const std::string& url) override;

    static constexpr int maxRedirecionamentos = 5;

    // The cipher list of every context: no anonymous or export suites.
    static const char* const cipherList;

private:
    TransporteHttps& transporte();

    std::unique_ptr<TransporteHttps> transporte_;
};

} // namespace Qor::KMS::Web
