// Pre-authorisation requests: issue, phone approval, revocation.
#include <Qor/KMS/API/restImplV1.h>
#include <Qor/Platform/Clock.h>

#include "restImplV1Interno.h"

#include <Qor/KMS/API/Excecoes.h>

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

namespace Qor::KMS::API {

using namespace interno;

namespace {

// Builds the request body shared by the QR code, the preparation and both direct grants, so a
// change here reaches all four requests. The operation is fixed; the other members come from the
// term.
Poco::JSON::Object geraOperacaoJSON(const TermoDePreAutorizacao& termo)
{
    Poco::JSON::Object corpo;
    corpo.set("aplicacao", termo.getAplicacao());
    corpo.set("descricao", termo.getDescricao());
    // Zero seconds means the term states its expiry as text. A validity of 3600 is sent as the
    // number 3600; with 0 the same member "expiracao" carries the text instead, so its JSON type
    // depends on the term.
    if (termo.getValidadeSegundos() != 0)
        corpo.set("expiracao", static_cast<Poco::UInt32>(termo.getValidadeSegundos()));
    else
        corpo.set("expiracao", termo.getExpiracaoTexto());
    corpo.set("operacao", std::string("ASSINATURA"));
    corpo.set("quantidade", static_cast<Poco::UInt32>(termo.getQuantidade()));
    return corpo;
}

// Treats a missing member and a null one alike; obterPreAutorizacao uses it to recognise an answer
// that carries no token yet.
bool ausente(const Poco::JSON::Object& o, const char* membro)
{
    return !o.has(membro) || o.isNull(membro);
}

// Both the key and the compartment grant log and report a missing entity alike.
std::shared_ptr<Credenciais::TokenAssinatura>
preAutoriza(KMSService::impl::restImplV1& rest, const char* requisicao, const std::string& path,
            const Compartimento& compartimento, const Credenciais::Credencial& credencial,
            const TermoDePreAutorizacao& termo, const AutenticacaoQOrCloud& autenticacao)
{
    Poco::Logger& log = logger("preAutorizarAssinatura");
    // The level is tested first so that the message is not put together when it would be thrown
    // away.
    if (log.information())
        log.information("[KMSService][preAutorizarAssinatura] path=" + path
                        + " chave=" + termo.uuidChave() + " credencial="
                        + Credenciais::Credencial::tipoToString(credencial.getTipo()));

    // Built from the same term as the body below, so the credential header and the request
    // describe one authorisation. It is a named local because its address is passed on and must
    // stay valid during that call.
    const Credenciais::Semantica semantica = Credenciais::Semantica::preAutorizacao(termo);
    Cabecalhos headers;
    addKMSCredentialInHeader(compartimento, headers, credencial, &semantica, autenticacao);
    const Poco::JSON::Object corpo = geraOperacaoJSON(termo);
    const Poco::Dynamic::Var resposta =
        pedeOuNaoEncontrado(rest, requisicao, path, corpo, headers, autenticacao, "POST");

    // Both "uuid" and "token" are required: a missing one gives an empty value, and convert raises
    // on it, so no half-filled token is returned.
    const Poco::JSON::Object::Ptr o = objeto(resposta);
    const std::string uuid = o->get("uuid").convert<std::string>();
    // The expiry is worked out here just for the log, from the local clock plus the validity in
    // seconds, and formatted in UTC: 3600 seconds granted at 12:00:00 shows 13:00:00. It is not
    // read from the answer and does not reach the returned object.
    if (log.information()) {
        const Poco::Timestamp expira =
            Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(Qor::Platform::Clock::now()))
            + Poco::Timespan(static_cast<long>(termo.getValidadeSegundos()), 0);
        log.information("[KMSService][preAutorizarAssinatura] token_uuid=" + uuid + " validade="
                        + std::to_string(termo.getValidadeSegundos()) + "s" + " expira="
                        + Poco::DateTimeFormatter::format(expira, "%Y-%m-%dT%H:%M:%S"));
    }
    // The log line above carries the uuid alone; keep the token value out of it, since the token
    // later serves as a credential.
    const std::string token = o->get("token").convert<std::string>();
    return std::make_shared<Credenciais::TokenAssinatura>(token, uuid, termo.getAplicacao());
}

} // namespace

// Returns the service's binary answer as it comes. The path follows the compartment's type, as no
// credential takes part, and the headers start empty. The request goes straight to
// doRequestBinary, without the not-found handling of pedeOuNaoEncontrado.
std::vector<unsigned char> KMSService::impl::restImplV1::obtemQrCodePreAutorizar(
    const Compartimento& compartimento, const TermoDePreAutorizacao& termo,
    const AutenticacaoQOrCloud& autenticacao)
{
    const std::string path = basePath(compartimento.getTipo()) + "chaves/"
                             + segmento(termo.uuidChave()) + "/autorizacoes?acao=qrcode";
    Cabecalhos headers;
    return Quadro(*this).doRequestBinary(path, geraOperacaoJSON(termo), headers, autenticacao,
                                         "POST");
}

// Grants for a single key, the one named by the term. The base path follows the type of the
// credential, not that of the compartment.
std::shared_ptr<Credenciais::TokenAssinatura> KMSService::impl::restImplV1::preAutorizarAssinatura(
    const Compartimento& compartimento, const Credenciais::Credencial& credencial,
    const TermoDePreAutorizacao& termo, const AutenticacaoQOrCloud& autenticacao)
{
    const std::string path = basePath(credencial.getTipo()) + "chaves/"
                             + segmento(termo.uuidChave()) + "/autorizacoes";
    return preAutoriza(*this, "preAutorizarAssinatura", path, compartimento, credencial, termo,
                       autenticacao);
}

// Grants for a whole compartment: the path holds the compartment's uuid, and the term's key does
// not appear in it. The rest runs through preAutoriza exactly as for a single key.
std::shared_ptr<Credenciais::TokenAssinatura>
KMSService::impl::restImplV1::preAutorizarAssinaturaCompartimento(
    const Compartimento& compartimento, const Credenciais::Credencial& credencial,
    const TermoDePreAutorizacao& termo, const AutenticacaoQOrCloud& autenticacao)
{
    const std::string path = basePath(credencial.getTipo()) + "compartimentos/"
                             + segmento(compartimento.getUuid()) + "/autorizacoes";
    return preAutoriza(*this, "preAutorizarAssinaturaCompartimento", path, compartimento,
                       credencial, termo, autenticacao);
}

// First step of the approval in stages. The returned object keeps uuid, seed, nonce and the term:
// autorizarPreAutorizacaoPreparada needs the uuid, seed and term, and obterPreAutorizacao the
// uuid, seed and nonce, so the same object must be handed to both.
PreparoPreAutorizacao KMSService::impl::restImplV1::prepararPreAutorizacao(
    const Compartimento& compartimento, const TermoDePreAutorizacao& termo,
    const AutenticacaoQOrCloud& autenticacao)
{
    const std::string path = basePath(compartimento.getTipo()) + "chaves/"
                             + segmento(termo.uuidChave()) + "/autorizacoes?acao=aguardar";
    const Poco::JSON::Object corpo = geraOperacaoJSON(termo);
    Cabecalhos headers;
    const Poco::Dynamic::Var resposta = pedeOuNaoEncontrado(*this, "prepararPreAutorizacao", path,
                                                            corpo, headers, autenticacao, "POST");
    const Poco::JSON::Object::Ptr o = objeto(resposta);
    return PreparoPreAutorizacao(o->get("uuidPreAutorizacao").convert<std::string>(),
                                 o->get("seed").convert<std::string>(),
                                 o->get("nonce").convert<std::string>(), termo);
}

// Waits for a prepared authorisation to be approved and returns its token, or nullptr while there
// is none. A null result is not an error: the caller may ask again with the same preparo.
std::shared_ptr<Credenciais::TokenAssinatura> KMSService::impl::restImplV1::obterPreAutorizacao(
    const PreparoPreAutorizacao& preparo, const std::int64_t& espera,
    const AutenticacaoQOrCloud& autenticacao)
{
    // The wait is used twice: an espera of 30 sends "?timeout=30" to the service, and
    // segundosExtras turns the same value into the last argument of the request below.
    const std::string path = "/kms/rest/v1/autorizacoes/" + segmento(preparo.getUuid())
                             + "?timeout=" + std::to_string(espera);
    Cabecalhos headers;
    headers["kms_seed"] = preparo.getSeed();
    headers["kms_nonce"] = preparo.getNonce();
    std::int32_t status = 0;
    // Taken before clienteDeEspera is called and held until the function returns, so waits that
    // share this mutex run one after another, each for its full length.
    std::lock_guard<std::mutex> trava(mutexEspera);
    const Poco::Dynamic::Var resposta =
        pedeOuNaoEncontrado(Quadro(*this, clienteDeEspera()), "obterPreAutorizacao", path, Poco::JSON::Object(), headers,
                            autenticacao, "GET", &status, segundosExtras(espera));
    const Poco::JSON::Object::Ptr o = objeto(resposta);
    // Status 202 means the request was accepted but is not finished. An answer without token or
    // uuid counts the same, so the conversions below always find both members.
    if (status == 202 || ausente(*o, "token") || ausente(*o, "uuid"))
        return nullptr;
    // The application is left empty because this answer is not read for one; tokens from
    // preAutoriza carry the term's application instead.
    return std::make_shared<Credenciais::TokenAssinatura>(o->get("token").convert<std::string>(),
                                                          o->get("uuid").convert<std::string>(),
                                                          std::string());
}

void KMSService::impl::restImplV1::autorizarPreAutorizacaoPreparada(
    const Compartimento& compartimento, const PreparoPreAutorizacao& preparo,
    const Credenciais::Credencial& credencial, const AutenticacaoQOrCloud& autenticacao)
{
    // Comes first so that a credential it rejects causes no request.
    exigeOtpOuPsc(credencial, "autorizarPreAutorizacaoPreparada");
    const std::string path = basePath(credencial.getTipo()) + "autorizacoes/"
                             + segmento(preparo.getUuid());
    Cabecalhos headers;
    headers["kms_seed"] = preparo.getSeed();
    headers["Content-Type"] = "application/json";
    // Taken from the term stored in preparo, so what is approved is what was prepared, without the
    // caller passing the term again.
    const Credenciais::Semantica semantica =
        Credenciais::Semantica::preAutorizacao(preparo.getTermo());
    addKMSCredentialInHeader(compartimento, headers, credencial, &semantica, autenticacao);
    // The answer is ignored: success is the absence of an exception, and the token is fetched
    // through obterPreAutorizacao.
    pedeOuNaoEncontrado(*this, "autorizarPreAutorizacaoPreparada", path, Poco::JSON::Object(),
                        headers, autenticacao, "PUT");
}

void KMSService::impl::restImplV1::removerTokenPreAutorizacao(
    const Compartimento& compartimento, const Credenciais::TokenAssinatura& token,
    const AutenticacaoQOrCloud& autenticacao)
{
    // The uuid names the authorisation in the path. Without it the path would end at
    // "autorizacoes/" and point to no single one, so the call stops before sending anything.
    if (token.getUuid().empty()) {
        Poco::Logger& log = logger("removerTokenPreAutorizacao");
        if (log.error())
            log.error("Token de assinatura deve ter o uuid.");
        throw ExcecaoTokenAssinaturaSemUuid("Tokem de assinatura sem uuid.",
                                            "kms.erro.cliente.parametroInvalido.tokenAssinaturaSemUuid");
    }
    const std::string path =
        basePath(compartimento.getTipo()) + "autorizacoes/" + segmento(token.getUuid());
    Cabecalhos headers;
    // The token being revoked is itself the credential of the request; no semantics go with it,
    // hence the null pointer.
    addKMSCredentialInHeader(compartimento, headers, token, nullptr, autenticacao);
    pedeOuNaoEncontrado(*this, "removerTokenPreAutorizacao", path, Poco::JSON::Object(), headers,
                        autenticacao, "DELETE");
}

// Revokes by compartment instead of by token, so a separate credential is needed.
void KMSService::impl::restImplV1::removerTodosTokensPreAutorizacao(
    const Compartimento& compartimento, const Credenciais::Credencial& credencial,
    const AutenticacaoQOrCloud& autenticacao)
{
    const std::string path = basePath(compartimento.getTipo()) + "compartimentos/"
                             + segmento(compartimento.getUuid()) + "/autorizacoes";
    Cabecalhos headers;
    addKMSCredentialInHeader(compartimento, headers, credencial, nullptr, autenticacao);
    std::int32_t status = 0;
    // Sent without pedeOuNaoEncontrado, so a 404 reaches the caller just as doRequest raises it.
    // The status is received but does not change the outcome.
    Quadro(*this).doRequest(path, Poco::JSON::Object(), headers, autenticacao, "DELETE", &status,
                            0);
}

} // namespace Qor::KMS::API
