#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/Web/ClienteWebServiceBase.h>

#include <Poco/Net/Context.h>
#include <Poco/URI.h>

#include <chrono>
#include <memory>
#include <optional>

namespace Poco::Net {
class HTTPSClientSession;
}

namespace Qor::KMS::Web {

// HTTPS over Poco NetSSL and OpenSSL. Its TLS settings live in its own contexts: building or
// destroying a client changes nothing process-wide, so clients on other threads are unaffected.
// The server is verified against the configured CA file on every connection.
class KEYHUB_API PocoClienteWeb : public ClienteWebServiceBase {
public:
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
    using Prazo = std::optional<std::chrono::steady_clock::time_point>;

    Poco::Net::Context::Ptr criaContexto(const std::string& host, bool comCertificadoCliente) const;
    // The kept-alive session, with the context made on first use and a session of its own in a
    // child made by fork.
    Poco::Net::HTTPSClientSession& sessaoPronta();
    void configuraProxy(Poco::Net::HTTPSClientSession& sessao) const;
    std::unique_ptr<Poco::Net::HTTPSClientSession>
    novaSessao(const Poco::URI& endereco, Poco::Net::Context::Ptr ctx,
               const std::shared_ptr<Prazo>& prazo) const;

    // Empty until the first request needs it.
    Poco::Net::Context::Ptr contexto;
    // The end of the request under way: every wait of the session's socket stops there.
    std::shared_ptr<Prazo> prazo;
    std::shared_ptr<Poco::Net::HTTPSClientSession> sessao;
    // The process the kept-alive connection belongs to: a child made by fork opens its own.
    int processoDaSessao = 0;
};

} // namespace Qor::KMS::Web
