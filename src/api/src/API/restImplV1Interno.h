#pragma once

// The implementation of restImplV1 behind its installed header: the request frame, the status
// and error tables, the credential headers and the helpers its request files share. Not
// installed; exported only so that the API's own tests reach it.

#include <Qor/Export.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/restImplV1.h>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Qor::KMS::API {

class DistinguishedName;

namespace interno {

using Cabecalhos = KMSService::impl::restImplV1::Cabecalhos;

// -- paths -----------------------------------------------------------------------------------
// "/kms/rest/" and "v1-psc/" for PSC, "v1/" for every other kind.
KEYHUB_API std::string basePath(Credenciais::Credencial::Tipo tipo);
// One path segment made from an identifier: percent-encoded, so that it cannot add segments,
// a query or a fragment to the path.
KEYHUB_API std::string segmento(const std::string& identificador);

// -- request frame ---------------------------------------------------------------------------
// The requests of one restImplV1 through its web clients, with its application identity.
class KEYHUB_API Quadro {
public:
    // Through the object's own web client.
    Quadro(KMSService::impl::restImplV1& rest) noexcept : rest(rest), cliente(*rest.clienteWeb) {}
    // The requests through another of the object's web clients.
    Quadro(KMSService::impl::restImplV1& rest, Web::ClienteWebServiceBase& cliente) noexcept
        : rest(rest), cliente(cliente)
    {
    }

    Poco::Dynamic::Var doRequest(const std::string& path, const Poco::JSON::Object& body,
                                 Cabecalhos& headers, const AutenticacaoQOrCloud& autenticacao,
                                 const std::string& metodo, std::int32_t* status,
                                 std::int32_t segundosExtras);
    // Without authorisation and without headers of the caller.
    Poco::Dynamic::Var doRequest(const std::string& path, const Poco::JSON::Object& body,
                                 const std::string& metodo);
    // Without headers of the caller.
    Poco::Dynamic::Var doRequest(const std::string& path, const Poco::JSON::Object& body,
                                 const AutenticacaoQOrCloud& autenticacao,
                                 const std::string& metodo);
    // A body already written as JSON. A success answer goes to leitor first, as text; only
    // when leitor declines it (false) is it parsed and checked as doRequest does, and that
    // value returned (an empty value when leitor took the answer).
    Poco::Dynamic::Var doRequestTexto(const std::string& path, const std::string& corpo,
                                      Cabecalhos& headers,
                                      const AutenticacaoQOrCloud& autenticacao,
                                      const std::string& metodo,
                                      const std::function<bool(const std::string&)>& leitor);
    std::vector<unsigned char> doRequestBinary(const std::string& path,
                                               const Poco::JSON::Object& body, Cabecalhos& headers,
                                               const AutenticacaoQOrCloud& autenticacao,
                                               const std::string& metodo);
    Poco::Dynamic::Var doRequestWithTotalCount(const std::string& path,
                                               const Poco::JSON::Object& body, Cabecalhos& headers,
                                               const AutenticacaoQOrCloud& autenticacao,
                                               const std::string& metodo, std::int32_t* status,
                                               int* total);
    // The older answer envelope: the HTTP status is not looked at, "sucesso" decides.
    Poco::Dynamic::Var doRequestLegado(const std::string& path, const Poco::JSON::Object& body,
                                       const std::string& accessToken, const std::string& metodo);
    // doRequestLegado through the notifications' own web client, which no other call uses:
    // a notification then never shares a connection with a request running on the caller's
    // thread, nor waits for one.
    Poco::Dynamic::Var doRequestLegadoNotificacao(const std::string& path,
                                                  const Poco::JSON::Object& body,
                                                  const std::string& accessToken,
                                                  const std::string& metodo);

private:
    void adicionaCabecalhos(Cabecalhos& headers, const AutenticacaoQOrCloud& autenticacao) const;
    Poco::Dynamic::Var legado(Web::ClienteWebServiceBase& cliente, const std::string& path,
                              const Poco::JSON::Object& body, const std::string& accessToken,
                              const std::string& metodo);

    KMSService::impl::restImplV1& rest;
    Web::ClienteWebServiceBase& cliente;
};

// -- error mapping (every path throws except a success status) -------------------------------
KEYHUB_API void trataStatusResponse(std::int32_t status, const std::string& path,
                                    const std::string& metodo, const Poco::JSON::Object& body,
                                    const Poco::Dynamic::Var& resposta);
// Whether trataStatusResponse takes the status for a success.
KEYHUB_API bool statusDeSucesso(std::int32_t status);
[[noreturn]] KEYHUB_API void tratarErroKMS(const Poco::Dynamic::Var& resposta);
[[noreturn]] KEYHUB_API void tabelaChavesLegado(const std::string& chave,
                                                const std::string& descricao,
                                                const Poco::JSON::Object::Ptr& excecao);
// For a request that caught ExcecaoEntidadeNaoEncontrada404 (call it inside that handler):
// throws the "does not exist" error of the entity its path names. A request that names no
// entity gets the caught exception back.
[[noreturn]] KEYHUB_API void traduzNaoEncontrado(const std::string& requisicao,
                                                 const std::string& path);

// -- credential headers ----------------------------------------------------------------------
KEYHUB_API void addKMSCredentialInHeader(const Compartimento& compartimento, Cabecalhos& headers,
                                         const Credenciais::Credencial& credencial,
                                         const Credenciais::Semantica* semantica,
                                         const AutenticacaoQOrCloud& autenticacao);
KEYHUB_API void adicionaCredencialNoHeader(const Compartimento& compartimento, Cabecalhos& headers,
                                           const Credenciais::Credencial& credencial,
                                           const Credenciais::Semantica* semantica,
                                           const AutenticacaoQOrCloud& autenticacao);
KEYHUB_API void adicionaCredencialNoHeaderPSC(const Compartimento& compartimento,
                                              Cabecalhos& headers,
                                              const Credenciais::Credencial& credencial,
                                              const Credenciais::Semantica* semantica,
                                              const AutenticacaoQOrCloud& autenticacao);
KEYHUB_API Poco::JSON::Object::Ptr geraCredencialJSON(const Compartimento& compartimento,
                                                      const Credenciais::Credencial& credencial,
                                                      const AutenticacaoQOrCloud& autenticacao);
// The service's class name of an OTP credential, sent as "@class".
KEYHUB_API extern const char* const classeCredencialOtp;

// The subject of a certificate request in the service's form: the name's non-empty
// attributes, "OU" as a one-element array.
KEYHUB_API Poco::JSON::Object::Ptr geraDistinguishedNameJSON(const DistinguishedName& nome);

// -- shared by the request files -------------------------------------------------------------
// The logger of one request, named after the function that makes it.
Poco::Logger& logger(const char* funcao);

// The answer of a JSON request as an object; an empty answer fails like a missing member.
Poco::JSON::Object::Ptr objeto(const Poco::Dynamic::Var& resposta);

[[noreturn]] void credencialNaoSuportada();

// Requests answered on the phone take only an OTP or a PSC credential.
void exigeOtpOuPsc(const Credenciais::Credencial& credencial, const char* funcao);

// The request frame takes the extra seconds as an int; a negative wait adds nothing.
std::int32_t segundosExtras(std::int64_t espera);

// A JSON request of the REST frame whose 404 means that what the request names does not
// exist: it becomes that request's own "not found" error.
Poco::Dynamic::Var pedeOuNaoEncontrado(Quadro quadro, const char* requisicao,
                                       const std::string& path, const Poco::JSON::Object& body,
                                       Cabecalhos& headers, const AutenticacaoQOrCloud& autenticacao,
                                       const std::string& metodo, std::int32_t* status = nullptr,
                                       std::int32_t segundosExtras = 0);

// The same request, its body already written.
Poco::Dynamic::Var pedeOuNaoEncontrado(Quadro quadro, const char* requisicao,
                                       const std::string& path, const std::string& corpo,
                                       Cabecalhos& headers, const AutenticacaoQOrCloud& autenticacao,
                                       const std::string& metodo,
                                       const std::function<bool(const std::string&)>& leitor);

// -- signing ---------------------------------------------------------------------------------

// The body of a signing request, written directly: the same text as objetoAssinatura through
// the JSON writer.
KEYHUB_API std::string textoAssinatura(const ContextoDeAssinatura& contexto,
                                       const TermoDeAutorizacao& termo);
KEYHUB_API Poco::JSON::Object objetoAssinatura(const ContextoDeAssinatura& contexto,
                                               const TermoDeAutorizacao& termo);
// The signatures of a signing answer in its plain form, without the JSON parser. False (and
// nothing taken) for any other text: the parser then reads it and fails as it should.
KEYHUB_API bool leAssinaturas(const std::string& texto, KMSService::Assinaturas& assinaturas);

} // namespace interno
} // namespace Qor::KMS::API
