/*
 * Talks to the login portal over HTTP: the token calls post OAuth forms to one endpoint, and the
 * user name comes from a GET with the access token in a header. The public operations go through
 * comNovaTentativa, which picks up the current restImpl, runs the operation inside apiBoundary
 * and, after an ExcecaoPortalChamadaNaoAutorizada, replaces the connection and tries once more.
 * Refusals become typed exceptions through two tables, one for OAuth error pairs and one for the
 * portal's own return keys. implMutex guards just the pointer to the connection, while emUso
 * inside a connection lets one request at a time use its web client.
 */
#include <Qor/Portal/ClientePortal.h>

#include <Qor/ApiBoundary.h>
#include <Qor/Excecoes.h>
#include <Qor/KMS/Web/ClienteWebServiceBase.h>
#include <Qor/Portal/Excecoes.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <functional>
#include <sstream>

namespace Qor::Portal {

using Qor::KMS::Web::ClienteWebServiceBase;

namespace {

// Used with kChavePadrao when a refused token request brings no object, or lacks the error or its
// description.
const char* const kMensagemPadrao = "Exceção Padrão do Portal.";

// The least a renewal waits for the portal's answer, well past any caller's deadline. The portal
// spends the refresh token as it answers: an answer that comes after the client gave up carries
// the only login that still works, so a slow portal must cost a wait, not the stored login.
constexpr std::int32_t kPrazoRenovacao = 120;
const char* const kChavePadrao = "kms.erro.cliente.portal";

// The portal's OAuth refusals: "error" first, then "error_description" (nullptr: any text).
struct ErroOauth {
    const char* error;
    const char* descricao;
    void (*lanca)(const std::string& descricao);
};

// Searched from the top, and the first match throws, so the invalid_grant row with nullptr must
// stay below the specific ones. "Stale token" gives ExcecaoTokenObsoleto, while an invalid_grant
// with an unlisted text falls to ExcecaoAutenticacaoPortal. Descriptions are compared whole, so a
// changed wording at the portal also lands in that general row.
const ErroOauth kErrosOauth[] = {
    {"invalid_grant", "Too many attempts",
     [](const std::string&) {
         throw ExcecaoPortalTooManyAttempts("Muitas tentativas de login inválidas", "");
     }},
    {"invalid_grant", "Stale token",
     [](const std::string&) { throw ExcecaoTokenObsoleto("Token Obsoleto", ""); }},
    {"invalid_grant", "Usuário ou senha incorretos",
     [](const std::string&) {
         throw ExcecaoPortalUsuarioInexistente("Usuário inexistente.",
                                               "erro.autenticacao.usuario.inexistente");
     }},
    {"invalid_grant", "Invalid user credentials",
     [](const std::string&) {
         throw ExcecaoPortalSenhaIncorreta("Senha inválida.", "erro.autenticacao.senha.incorreta");
     }},
    {"invalid_grant", "Maximum allowed refresh token reuse exceeded",
     [](const std::string&) {
         throw ExcecaoRefreshTokenReuseExceeded("Maximum allowed refresh token reuse exceeded", "");
     }},
    {"invalid_grant", nullptr,
     [](const std::string&) { throw ExcecaoAutenticacaoPortal("Erro de autenticação", ""); }},
    {"unauthorized_client", nullptr,
     [](const std::string&) {
         throw ExcecaoTokenAplicacaoNaoAutorizado("client_id inválido", "erro.portal.naoautorizado");
     }},
};

// Members are read as the endpoint sends them: a text given as a number, or a lifetime given
// as text, is an answer this client does not understand.
std::string membroTexto(const Poco::JSON::Object& objeto, const std::string& nome)
{
    // extract does not convert: a number, a null or a missing member throws a Poco exception
    // instead of giving a text.
    return objeto.get(nome).extract<std::string>();
}

std::int32_t membroInteiro(const Poco::JSON::Object& objeto, const std::string& nome)
{
    const Poco::Dynamic::Var valor = objeto.get(nome);
    // Poco counts a bool as an integer, so true would otherwise pass as 1. A missing member is an
    // empty Var, which is no integer and is refused here too.
    if (!valor.isInteger() || valor.isBoolean())
        throw Poco::BadCastException("\"" + nome + "\" is not an integer");
    // convert checks the range: 3000000000 throws instead of wrapping to a negative lifetime.
    return valor.convert<std::int32_t>();
}

// An optional lifetime the client can do without: one it cannot read (null, text, a fraction,
// beyond 32 bits) or a negative one is none, so that the tokens of the same answer, which the
// portal has already rotated, are never lost over it.
std::int32_t membroVidaOpcional(const Poco::JSON::Object& objeto, const std::string& nome)
{
    try {
        return std::max(0, membroInteiro(objeto, nome));
    } catch (const Poco::Exception&) {
        // Both the BadCastException of membroInteiro and the range error of convert are Poco
        // exceptions, so this one catch covers them, and a missing member as well.
        return 0;
    }
}

std::string jsonTexto(const Poco::JSON::Object::Ptr& objeto)
{
    std::ostringstream out;
    objeto->stringify(out);
    return out.str();
}

} // namespace

const char* const ClientePortal::restImpl::endpoint =
    "/auth/realms/cloud/protocol/openid-connect/token";

std::string formUrlEncode(const std::string& text)
{
    // Each value is encoded before it is joined to the form, because a raw "&" or "=" in a
    // password would end its field or start another.
    return ClienteWebServiceBase::urlEncode(text, "-._~");
}

// The settings that govern requests are those given to cliente; refreshToken reads the timeout
// back from there, not from the configuracao member.
ClientePortal::restImpl::restImpl(const ConfiguracaoServico& configuracaoCliente)
    : cliente(ClienteWebServiceBase::create(configuracaoCliente)),
      configuracao("", Qor::KMS::Web::ParametrosSSL(), Qor::KMS::Web::ConfiguracaoProxy(true), 5)
{
}

ClientePortal::restImpl::~restImpl() = default;

OAuthAutenticacao ClientePortal::restImpl::refreshToken(const std::string& refreshToken,
                                                        const std::string& clientId)
{
    std::string form;
    form += "grant_type=" + formUrlEncode("refresh_token") + "&";
    form += "scope=" + formUrlEncode("offline_access") + "&";
    form += "refresh_token=" + formUrlEncode(refreshToken) + "&";
    form += "client_id=" + formUrlEncode(clientId);
    // doRequest takes seconds on top of the configured timeout, so only the difference is passed:
    // a timeout of 30 gives 120 - 30 = 90 extra, and one of 200 gives 200 - 200 = 0.
    // prazoDaRenovacao returns at least the timeout, so the difference is not negative.
    const std::int32_t timeout = cliente->getConfiguracao().timeout;
    return doRequestOauth(form, static_cast<std::int32_t>(prazoDaRenovacao(timeout).count()) - timeout);
}

OAuthAutenticacao ClientePortal::restImpl::autorizarUsuarioESenha(const std::string& usuario,
                                                                  const std::string& senha,
                                                                  const std::string& clientId)
{
    std::string form;
    form += "grant_type=" + formUrlEncode("password") + "&";
    form += "scope=" + formUrlEncode("offline_access") + "&";
    form += "username=" + formUrlEncode(usuario) + "&";
    form += "password=" + formUrlEncode(senha) + "&";
    form += "client_id=" + formUrlEncode(clientId);
    // No extra seconds are asked here: a password login spends no stored refresh token, so a lost
    // answer can be followed by another login.
    return doRequestOauth(form);
}

// Returns the answer only when its body says "ok"; the HTTP status does not decide. In the other
// cases it ends in an exception, because tratarExcecaoPortal does not return.
Poco::JSON::Object::Ptr
ClientePortal::restImpl::doRequestPortal(const std::string& caminho,
                                         const std::map<std::string, std::string>& cabecalhos)
{
    std::int32_t status = 0;
    Poco::Dynamic::Var resposta;
    {
        // The lock covers the exchange alone; the answer is a local value and is read after
        // another thread may already be using the client.
        std::lock_guard<std::mutex> lock(emUso);
        resposta = cliente->doRequestJson(caminho, Poco::JSON::Object(), {}, cabecalhos, "GET",
                                          "application/json", &status, 0);
    }
    Poco::JSON::Object::Ptr objeto = resposta.extract<Poco::JSON::Object::Ptr>();
    if (objeto.isNull())
        throw Poco::NullPointerException("resposta do portal");
    if (objeto->has("ok") && objeto->get("ok").convert<bool>())
        return objeto;
    // A refusal must carry both texts; if either is missing or is not a text, membroTexto throws
    // before the key can be looked up.
    tratarExcecaoPortal(membroTexto(*objeto, "chaveRetorno"), membroTexto(*objeto, "mensagemRetorno"));
}

std::string ClientePortal::restImpl::recuperaUserName(const std::string& accessToken)
{
    Poco::JSON::Object::Ptr resposta =
        doRequestPortal("/home/rest/ws/api/usuario/porsessao", {{"t", accessToken}});
    Poco::JSON::Array::Ptr entidades = resposta->getArray("entidades");
    // An answer marked "ok" may still list no user; without this check, element 0 would be read
    // from an empty or absent array.
    if (entidades.isNull() || entidades->size() == 0)
        throw Poco::NullPointerException("entidades");
    Poco::JSON::Object::Ptr usuario = entidades->getObject(0);
    if (usuario.isNull())
        throw Poco::NullPointerException("entidades[0]");
    return membroTexto(*usuario, "username");
}

void ClientePortal::restImpl::tratarExcecaoPortal(const std::string& chave, const std::string& mensagem)
{
    Poco::Logger& log = Poco::Logger::get("Qor::Portal::ClientePortal::restImpl::tratarExcecaoPortal");
    if (log.error())
        log.error("tratarExcecaoPortal: " + chave + " - " + mensagem);
    // The portal's return keys; any other key is raised as the generic refusal.
    struct Linha {
        const char* chave;
        std::function<void()> lanca;
    };
    // Built on each call because the lambdas capture this call's message and key by reference;
    // they must not outlive it.
    const Linha tabela[] = {
        {"erro.autenticacao.senha.incorreta", [&] { throw ExcecaoPortalSenhaIncorreta(mensagem, chave); }},
        {"erro.autenticacao.usuario.inexistente", [&] { throw ExcecaoPortalUsuarioInexistente(mensagem, chave); }},
        {"erro.api.autorizacao.naoautorizado", [&] { throw ExcecaoPortalChamadaNaoAutorizada(mensagem, chave); }},
        {"erro.autenticacao.email.compartilhado", [&] { throw ExcecaoPortalEmailCompartilhado(mensagem, chave); }},
        {"erro.portal.naoautorizado", [&] { throw ExcecaoTokenAplicacaoNaoAutorizado(mensagem, chave); }},
    };
    // A matching row throws and so ends the loop; reaching the line after it means that no key
    // matched.
    for (const Linha& linha : tabela)
        if (chave == linha.chave)
            linha.lanca();
    throw ExcecaoPortal(mensagem, chave);
}

// Posts a form to the token endpoint and reads the tokens from the answer. The request and the
// parsing run under emUso; a status other than 200 goes to trataErrorOauth, which leaves by an
// exception, so the token fields are read only from a 200 answer.
OAuthAutenticacao ClientePortal::restImpl::doRequestOauth(const std::string& form, std::int32_t segundosExtras)
{
    Poco::Logger& log = Poco::Logger::get("Qor::Portal::ClientePortal::restImpl::doRequestOauth");
    std::int32_t status = 0;
    Poco::Dynamic::Var resposta;
    {
        std::lock_guard<std::mutex> lock(emUso);
        std::uint32_t total = 0;
        resposta = ClienteWebServiceBase::parseStrToJson(
            cliente->doRequest(endpoint, form, std::string(), ClienteWebServiceBase::Cabecalhos(), "POST",
                               "application/x-www-form-urlencoded", &status, &total, segundosExtras));
    }
    try {
        Poco::JSON::Object::Ptr objeto = resposta.extract<Poco::JSON::Object::Ptr>();
        log.information("Request Oauth - ResponseStatus: " + std::to_string(status));
        if (status != 200)
            trataErrorOauth(objeto, status);
        OAuthAutenticacao autenticacao;
        autenticacao.accessToken = membroTexto(*objeto, "access_token");
        autenticacao.refreshToken = membroTexto(*objeto, "refresh_token");
        // expires_in is required, unlike refresh_expires_in: an answer without a readable
        // access-token lifetime is refused as a whole.
        autenticacao.expiresIn = membroInteiro(*objeto, "expires_in");
        autenticacao.refreshExpiresIn = membroVidaOpcional(*objeto, "refresh_expires_in");
        return autenticacao;
    } catch (const Poco::Exception& e) {
        // displayText, with the exception's class name, goes to the log; the exception thrown next
        // is a plain Poco::Exception that keeps the message alone.
        log.error(e.displayText());
        throw Poco::Exception(e.message());
    }
}

// Turns a refused token request into an exception and does not return normally. The status serves
// the log line only; the class thrown is chosen from the body.
void ClientePortal::restImpl::trataErrorOauth(const Poco::JSON::Object::Ptr& resposta,
                                              std::int32_t status)
{
    Poco::Logger& log = Poco::Logger::get("Qor::Portal::ClientePortal::restImpl::trataErrorOauth");
    if (resposta.isNull()) {
        log.error("Throw: ExcecaoPortal() responseObj.isNull");
        throw ExcecaoPortal(kMensagemPadrao, kChavePadrao);
    }
    // Logged before the throw because the table's rows use fixed texts: the body and the status
    // are not in the exceptions they raise.
    log.error(ClienteWebServiceBase::corpoParaLog(jsonTexto(resposta)) + "\nResponseStatus: "
              + std::to_string(status));

    // The pair is used only when both members are present and not null; with just one of them the
    // default message and key are thrown.
    if (resposta->has("error_description") && !resposta->isNull("error_description")
        && resposta->has("error") && !resposta->isNull("error")) {
        const std::string descricao = membroTexto(*resposta, "error_description");
        const std::string error = membroTexto(*resposta, "error");
        for (const auto& linha : kErrosOauth) {
            if (error == linha.error && (!linha.descricao || descricao == linha.descricao))
                linha.lanca(descricao);
        }
        // An unlisted error keeps its own words: "invalid_scope" with the description "X" is
        // thrown with message "X" and key "invalid_scope".
        throw ExcecaoPortal(descricao, error);
    }
    throw ExcecaoPortal(kMensagemPadrao, kChavePadrao);
}

ClientePortal::ClientePortal(const ConfiguracaoServico& configuracao,
                             const std::string& tokenAplicacao, const std::string& clientId)
    : configuracao(configuracao), tokenAplicacao(tokenAplicacao), clientId(clientId)
{
    // Builds the first connection, so that conexaoAtual has one to hand out as soon as the
    // constructor ends.
    reiniciaConexao();
}

ClientePortal::~ClientePortal() = default;

std::shared_ptr<ClientePortal::restImpl> ClientePortal::conexaoAtual() const
{
    // The copy taken under the lock shares ownership, so a caller's connection stays alive even if
    // trocaConexao replaces it right afterwards.
    std::lock_guard<std::mutex> lock(implMutex);
    return impl;
}

void ClientePortal::reiniciaConexao()
{
    apiBoundary().call("Qor::Portal::ClientePortal::reiniciaConexao", [this] {
        // Built outside the lock; a call still running on the old connection keeps it alive.
        trocaConexao(std::make_shared<restImpl>(configuracao));
    });
}

void ClientePortal::trocaConexao(std::shared_ptr<restImpl> nova)
{
    // Declared outside the locked block so that, when this is the last owner, the old connection
    // is destroyed after implMutex is released and does not hold up callers of conexaoAtual.
    std::shared_ptr<restImpl> antiga;
    {
        std::lock_guard<std::mutex> lock(implMutex);
        antiga = std::move(impl);
        impl = std::move(nova);
    }
}

template <typename Operacao>
auto ClientePortal::comNovaTentativa(const char* logger, Operacao&& operacao)
    -> decltype(operacao(std::declval<restImpl&>()))
{
    auto tentativa = [&] {
        // conexaoAtual is asked on each attempt, so the second one gets the new connection. The
        // temporary shared_ptr lives until operacao returns, which keeps the reference valid
        // throughout the call.
        return apiBoundary().call(logger, [&] { return operacao(*conexaoAtual()); });
    };
    try {
        return tentativa();
    } catch (const ExcecaoPortalChamadaNaoAutorizada&) {
        // The retry happens once: a second refusal goes to the caller. In this file only
        // tratarExcecaoPortal raises this class, so the refusals in kErrosOauth do not cause a
        // form to be posted again.
        reiniciaConexao();
        return tentativa();
    }
}

std::chrono::seconds ClientePortal::prazoDaRenovacao(std::int32_t timeout)
{
    // The longer of the two wins: a timeout of 30 gives 120 seconds, one of 300 stays 300.
    return std::chrono::seconds(std::max(kPrazoRenovacao, timeout));
}

OAuthAutenticacao ClientePortal::renovaAccessToken(const std::string& refreshToken)
{
    return comNovaTentativa("Qor::Portal::ClientePortal::renovaAccessToken",
                            [&](restImpl& c) { return c.refreshToken(refreshToken, clientId); });
}

OAuthAutenticacao ClientePortal::autorizarUsuarioESenhaOAuth(const std::string& usuario,
                                                             const std::string& senha)
{
    return comNovaTentativa("Qor::Portal::ClientePortal::autorizarUsuarioESenhaOAuth",
                            [&](restImpl& c) { return c.autorizarUsuarioESenha(usuario, senha, clientId); });
}

std::string ClientePortal::recuperaUserName(const std::string& accessToken)
{
    return comNovaTentativa("Qor::Portal::ClientePortal::recuperaUserName",
                            [&](restImpl& c) { return c.recuperaUserName(accessToken); });
}

} // namespace Qor::Portal
