#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/Web/ConfiguracaoServico.h>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/URI.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Qor::KMS::Web {

// The one HTTPS interface of the KMS and portal clients: two transport operations that each
// implementation provides, and request helpers above them. A client object has no lock: one
// thread at a time.
class KEYHUB_API ClienteWebServiceBase {
public:
    using Cabecalhos = std::map<std::string, std::string>;
    using Parametros = std::map<std::string, std::string>;

    virtual ~ClienteWebServiceBase();
    ClienteWebServiceBase(const ClienteWebServiceBase&) = delete;
    ClienteWebServiceBase& operator=(const ClienteWebServiceBase&) = delete;

    // One HTTP exchange. query is empty or starts with "?" and is already encoded; status
    // and totalCount (the "X-Total-Count" header, 0 when absent) are written; the time-out is
    // the configured one plus segundosExtras. Returns the response body bytes.
    virtual std::string doRequest(const std::string& path, const std::string& body,
                                  const std::string& query, const Cabecalhos& headers,
                                  const std::string& method, const std::string& contentType,
                                  std::int32_t* status, std::uint32_t* totalCount,
                                  std::int32_t segundosExtras) = 0;

    // The body of an absolute URL.
    virtual std::vector<unsigned char> download(const std::string& url) = 0;

    // The largest answer body either client takes (a download's too): far above the largest the
    // service gives (a list of certificates), and a bound on what a broken or hostile server
    // makes a host hold. A larger one fails the request as a connection error.
    static constexpr std::size_t maximoDaResposta = 4 * 1024 * 1024;

    // WinHttpClienteWeb when the configuration asks for the system's proxy, else PocoClienteWeb.
    static std::shared_ptr<ClienteWebServiceBase> create(const ConfiguracaoServico& configuracao);

    std::vector<unsigned char> doRequestBinary(const std::string& path, const Poco::JSON::Object& body,
                                               const Parametros& query, const Cabecalhos& headers,
                                               const std::string& method,
                                               const std::string& contentType, std::int32_t* status,
                                               std::uint32_t* totalCount,
                                               std::int32_t segundosExtras);
    std::vector<unsigned char> doRequestBinary(const std::string& path, const Poco::JSON::Object& body,
                                               const Cabecalhos& headers, const std::string& method,
                                               const std::string& contentType, std::int32_t* status,
                                               std::int32_t segundosExtras);

    Poco::Dynamic::Var doRequestJson(const std::string& path, const Poco::JSON::Object& body,
                                     const Parametros& query, const Cabecalhos& headers,
                                     const std::string& method, const std::string& contentType,
                                     std::int32_t* status, std::int32_t segundosExtras);
    Poco::Dynamic::Var doRequestJson(const std::string& path, const Poco::JSON::Object& body,
                                     const Cabecalhos& headers, const std::string& method,
                                     const std::string& contentType, std::int32_t* status,
                                     std::int32_t segundosExtras);
    // A body already written as JSON, the answer as its text (a failure status is logged as
    // doRequestJson logs it): for a caller that reads the few members it needs itself.
    std::string doRequestTexto(const std::string& path, const std::string& body,
                               const Cabecalhos& headers, const std::string& method,
                               const std::string& contentType, std::int32_t* status,
                               std::int32_t segundosExtras);
    // The body text as it is: no query, no headers, no "{}" rule, no status warning.
    Poco::Dynamic::Var doRequestJson(const std::string& path, const std::string& body,
                                     const std::string& method, const std::string& contentType,
                                     std::int32_t* status);

    Poco::Dynamic::Var doRequestWithTotalCount(const std::string& path,
                                               const Poco::JSON::Object& body,
                                               const Cabecalhos& headers, const std::string& method,
                                               const std::string& contentType, std::int32_t* status,
                                               std::uint32_t* totalCount,
                                               std::int32_t segundosExtras);

    static Poco::Dynamic::Var parseStrToJson(const std::string& response);
    // Compact JSON with members sorted by name; an object without members gives "".
    static std::string jsonToStr(const Poco::JSON::Object& object);
    // Everything but ASCII letters, digits and the characters of mantidos becomes %XX
    // (upper-case hex).
    static std::string urlEncode(const std::string& text, std::string_view mantidos = {});

    // A body as it may appear in a log line: the values of members whose names look like
    // secrets (tokens, passwords, PINs) replaced, at most the first 512 bytes, and the length.
    static std::string corpoParaLog(const std::string& body);

    const Poco::URI& getUri() const { return uri; }
    const ConfiguracaoServico& getConfiguracao() const { return configuracao; }

protected:
    explicit ClienteWebServiceBase(const ConfiguracaoServico& configuracao);

    Poco::URI uri;
    ConfiguracaoServico configuracao;
};

} // namespace Qor::KMS::Web
