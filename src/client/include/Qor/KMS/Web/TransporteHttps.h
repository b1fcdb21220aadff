#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/Web/ClienteWebServiceBase.h>
#include <Qor/KMS/Web/ConfiguracaoServico.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::Web {

// What a web client's requests travel on. The one over Poco NetSSL lives in a library of its own
// beside keyhub (the network and TLS libraries it brings are most of what loading keyhub would
// cost), loaded when the first client needs it: a process that only lists keys never does.
class KEYHUB_API TransporteHttps {
public:
    virtual ~TransporteHttps();

    // ClienteWebServiceBase::doRequest and download, as a client answers them.
    virtual std::string doRequest(const std::string& path, const std::string& body,
                                  const std::string& query,
                                  const ClienteWebServiceBase::Cabecalhos& headers,
                                  const std::string& method, const std::string& contentType,
                                  std::int32_t* status, std::uint32_t* totalCount,
                                  std::int32_t segundosExtras) = 0;
    virtual std::vector<unsigned char> download(const std::string& url) = 0;

    // Makes now what the first request would: the TLS context, with its CA bundle and client
    // certificate, and the session. Throws what that request would throw.
    virtual void prepara() = 0;

    // The Poco NetSSL transport for this configuration. Throws Qor::ExcecaoSistema when its
    // library cannot be loaded.
    static std::unique_ptr<TransporteHttps> poco(const ConfiguracaoServico& configuracao);
    // Makes ready, without a connection, what every Poco NetSSL transport of the process shares:
    // the library and the CA bundle as OpenSSL holds it (decoded once for each content of the
    // file), so that a request soon to come does not wait for them. Throws what that request
    // would throw.
    static void preparaProcesso(const std::string& caminhoCA);
    // Loads the library now, on the calling thread, if it is not loaded yet (a failed load is
    // tried again by the next client). A load takes the dynamic loader's lock, which a host's
    // dlclose holds while the module's end waits for the threads that would have loaded it.
    static void carregaBiblioteca() noexcept;

    // Whether the process's exit came to the web library: from then on no request reaches the
    // network library, whose static objects the exit is about to destroy, and a request fails
    // with ExcecaoConexao ("O processo está terminando"). Nobody is asked about such a failure:
    // the process is ending. comecaSaida is the web library's, called once at that moment.
    static bool saidaComecou() noexcept;
    static void comecaSaida() noexcept;

    // For tests: what the Poco NetSSL transport looks up in place of a service's host name,
    // called where that look-up is made (outside the fork's section, see TransportePoco); null
    // (the default), the name itself. An address written as one is never looked up.
    using Resolucao = std::string (*)(const std::string& host);
    static void substituiResolucao(Resolucao resolucao) noexcept;
    static Resolucao resolucao() noexcept;
};

} // namespace Qor::KMS::Web

// The web library's one entry: a new transport, owned by the caller.
extern "C" KEYHUB_API Qor::KMS::Web::TransporteHttps*
keyhub_web_transporte_poco(const Qor::KMS::Web::ConfiguracaoServico* configuracao);
