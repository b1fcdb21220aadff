/*
 * Simulates a portal's login: an OAuth token endpoint with password and refresh grants, and a
 * lookup of the user behind an access token. Both handlers work on the shared State and hold its
 * mutex from start to finish, so a check and the update that follows it cannot interleave with
 * another request. Tokens issued by the first handler are what the second looks up in the "t"
 * header.
 */
#include "Routes.h"

#include <Poco/JSON/Array.h>

namespace KmsSim {

using Poco::JSON::Object;
using Lock = std::unique_lock<std::mutex>;

namespace {

// The OAuth refusals, as the portal words them.
struct OAuthRefusal {
    int status;
    const char* error;
    const char* description;
};
// Several entries share the code invalid_grant, so a client can tell those apart only by the
// description and, in part, the status.
const OAuthRefusal kUnknownUser{401, "invalid_grant", "Usuário ou senha incorretos"};
const OAuthRefusal kWrongPassword{401, "invalid_grant", "Invalid user credentials"};
const OAuthRefusal kTooManyAttempts{401, "invalid_grant", "Too many attempts"};
const OAuthRefusal kBadClient{401, "unauthorized_client", "Invalid client credentials"};
const OAuthRefusal kBadGrant{400, "unsupported_grant_type", "Unsupported grant_type"};
const OAuthRefusal kBadRequest{400, "invalid_request", "Missing form parameter"};
const OAuthRefusal kUnknownRefresh{400, "invalid_grant", "Invalid refresh token"};
const OAuthRefusal kReusedRefresh{400, "invalid_grant", "Maximum allowed refresh token reuse exceeded"};
const OAuthRefusal kExpiredRefresh{400, "invalid_grant", "Token is not active"};
const OAuthRefusal kStaleRefresh{400, "invalid_grant", "Stale token"};

// Does not return, which the handlers rely on: they use an iterator right after the check that
// refuses when nothing was found.
[[noreturn]] void refuse(const OAuthRefusal& r) { oauthError(r.status, r.error, r.description); }

// An empty value is refused just like a missing one.
std::string field(const std::map<std::string, std::string>& form, const char* name)
{
    auto it = form.find(name);
    if (it == form.end() || it->second.empty())
        refuse(kBadRequest);
    return it->second;
}

// The caller must hold the state's mutex. Both grants end here, so a refresh also hands out a new
// refresh token.
void tokens(State& st, Exchange& ex, const std::string& account)
{
    Object o;
    o.set("access_token", st.issueAccessToken(account));
    o.set("expires_in", st.settings.accessTokenSeconds);
    o.set("refresh_expires_in", st.settings.refreshTokenSeconds);
    o.set("refresh_token", st.issueRefreshToken(account));
    o.set("token_type", "Bearer");
    o.set("scope", "offline_access");
    ex.reply(200, o);
}

void token(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    auto form = ex.form();
    std::string grant = field(form, "grant_type");
    if (field(form, "client_id") != st.settings.clientId)
        refuse(kBadClient);
    if (grant == "password") {
        auto it = st.accounts.find(field(form, "username"));
        if (it == st.accounts.end())
            refuse(kUnknownUser);
        Account& a = it->second;
        // Tested before the password, so a locked account refuses even the right one. With a limit
        // of 3, the first two wrong passwords answer kWrongPassword, the third and all later
        // attempts kTooManyAttempts. A success before that resets the count.
        if (a.failedLogins >= st.settings.maxLoginAttempts)
            refuse(kTooManyAttempts);
        if (field(form, "password") != a.password) {
            ++a.failedLogins;
            refuse(a.failedLogins >= st.settings.maxLoginAttempts ? kTooManyAttempts : kWrongPassword);
        }
        a.failedLogins = 0;
        tokens(st, ex, a.username);
        return;
    }
    if (grant == "refresh_token") {
        auto it = st.refreshTokens.find(field(form, "refresh_token"));
        if (it == st.refreshTokens.end())
            refuse(kUnknownRefresh);
        RefreshToken& rt = it->second;
        // A spent token stays in the table marked as used, so its reuse is told apart from an
        // unknown token. This test comes first: a token both spent and expired is reported as
        // reused.
        if (rt.used)
            refuse(kReusedRefresh);
        if (Clock::now() >= rt.expiry)
            refuse(kExpiredRefresh);
        // Moving an account's notBefore forward invalidates the refresh tokens issued earlier; one
        // issued at exactly that moment still passes.
        if (rt.issued < st.accounts.at(rt.account).notBefore)
            refuse(kStaleRefresh);
        // Rotation: the refresh token is spent; its successor comes with the answer.
        rt.used = true;
        tokens(st, ex, rt.account);
        return;
    }
    refuse(kBadGrant);
}

void userBySession(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    auto it = st.accessTokens.find(ex.header("t"));
    Object o;
    // An unknown token and an expired one get the same answer, and a token counts as expired from
    // the very instant of its expiry.
    if (it == st.accessTokens.end() || Clock::now() >= it->second.expiry) {
        o.set("ok", false);
        o.set("chaveRetorno", "erro.api.autorizacao.naoautorizado");
        o.set("mensagemRetorno", "Sessão inválida ou expirada");
        ex.reply(401, o);
        return;
    }
    const Account& a = st.accounts.at(it->second.account);
    // This refusal goes out with status 200, so a client has to read "ok" and not just the status.
    if (a.emailCompartilhado) {
        o.set("ok", false);
        o.set("chaveRetorno", "erro.autenticacao.email.compartilhado");
        o.set("mensagemRetorno", "O e-mail deste usuário é compartilhado por outra conta");
        ex.reply(200, o);
        return;
    }
    Object::Ptr user = new Object;
    user->set("username", a.username);
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    list->add(user);
    o.set("ok", true);
    o.set("entidades", list);
    ex.reply(200, o);
}

} // namespace

void addPortalRoutes(Router& r, Service& sv)
{
    // The handlers keep a reference to sv, so the service must outlive the router. Router::find
    // matches the pattern against the whole path, so a longer path does not reach these handlers.
    r.add("POST", "^/auth/realms/cloud/protocol/openid-connect/token",
          [&sv](Exchange& ex) { token(sv, ex); });
    r.add("GET", "^/home/rest/ws/api/usuario/porsessao", [&sv](Exchange& ex) { userBySession(sv, ex); });
}

} // namespace KmsSim
