#pragma once

#include <Qor/KMS/Web/TransporteHttps.h>

#include <Poco/Net/Context.h>
#include <Poco/URI.h>

#include <chrono>
#include <memory>
#include <optional>

namespace Poco::Net {
class HTTPSClientSession;
}

namespace Qor::KMS::Web {

class SessaoPoco;

// PocoClienteWeb's requests over Poco NetSSL: one kept-alive session to the service, a session of
// its own for each download.
class TransportePoco : public TransporteHttps {
public:
    explicit TransportePoco(const ConfiguracaoServico& configuracao);
    ~TransportePoco() override;

    std::string doRequest(const std::string& path, const std::string& body,
                          const std::string& query, const ClienteWebServiceBase::Cabecalhos& headers,
                          const std::string& method, const std::string& contentType,
                          std::int32_t* status, std::uint32_t* totalCount,
                          std::int32_t segundosExtras) override;
    std::vector<unsigned char> download(const std::string& url) override;
    void prepara() override;

    // Closes the session and drops the context now; the next request opens them again.
    void encerraSessao();

private:
    using Prazo = std::optional<std::chrono::steady_clock::time_point>;

    Poco::Net::Context::Ptr criaContexto(const std::string& host, bool comCertificadoCliente) const;
    // The kept-alive session, with the context made on first use and a session of its own in a
    // child made by fork.
    SessaoPoco& sessaoPronta();
    // In a child made by fork, puts the parent's connection aside, unused and open.
    void deixaSessaoDoPai();
    void configuraProxy(Poco::Net::HTTPSClientSession& sessao) const;
    std::unique_ptr<SessaoPoco>
    novaSessao(const Poco::URI& endereco, Poco::Net::Context::Ptr ctx,
               const std::shared_ptr<Prazo>& prazo) const;

    const ConfiguracaoServico configuracao;
    const Poco::URI uri;
    // Empty until the first request needs it.
    Poco::Net::Context::Ptr contexto;
    // The end of the request under way: every wait of the session's socket stops there.
    std::shared_ptr<Prazo> prazo;
    std::shared_ptr<SessaoPoco> sessao;
    // The process the kept-alive connection belongs to: a child made by fork opens its own.
    int processoDaSessao = 0;
};

} // namespace Qor::KMS::Web
