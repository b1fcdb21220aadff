// The accounts' portal access tokens: a process-wide cache, renewed through the portal.

#include <Qor/KMS/OperacoesWebService.h>

#include "OperacoesWebServiceInterno.h"

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Portal/ClientePortal.h>
#include <Qor/Portal/Excecoes.h>
#include <Qor/Portal/OAuthAutenticacao.h>

#include <Poco/Task.h>

#include <condition_variable>
#include <optional>
#include <set>

namespace Qor::KMS {

using API::AutenticacaoQOrCloud;
using Conf::VudIvaConf;
using namespace interno;

namespace {

// The accounts whose token a thread of this process is renewing. The portal spends a refresh
// token at its first use: a second renewal with the same one is refused as a reuse, and would
// cost the account's login, so the others wait for the first and take what it stored.
struct Renovacoes {
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> emCurso;
};

Renovacoes& renovacoes()
{
    static Renovacoes r;
    return r;
}

// How often a thread waiting for another's renewal looks whether its task was given up.
constexpr std::chrono::milliseconds kFatiaDeEspera(100);

// True when this thread takes the account's renewal on; false once another thread's renewal
// of it ended, which the caller then reads from the cache. A task given up while it waits
// stops waiting at once.
bool assumeRenovacao(const std::string& usuario, Poco::Task* tarefa)
{
    Renovacoes& r = renovacoes();
    std::unique_lock<std::mutex> l(r.m);
    if (r.emCurso.insert(usuario).second)
        return true;
    while (r.emCurso.count(usuario) != 0) {
        if (tarefa != nullptr && tarefa->isCancelled())
            throw Plugin::ExcecaoOperacaoCancelada();
        r.cv.wait_for(l, kFatiaDeEspera);
    }
    return false;
}

// Ends this thread's renewal of the account, stored or failed.
struct FimDaRenovacao {
    const std::string& usuario;
    ~FimDaRenovacao()
    {
        Renovacoes& r = renovacoes();
        {
            std::lock_guard<std::mutex> l(r.m);
            r.emCurso.erase(usuario);
        }
        r.cv.notify_all();
    }
};

} // namespace

std::map<std::string, std::shared_ptr<const AutenticacaoQOrCloud>> OperacoesWebService::cacheCloudAuth;
std::mutex OperacoesWebService::cacheCloudAuthMutex;

AutenticacaoQOrCloud OperacoesWebService::tokenUsuario(const std::string& usuario, Poco::Task* tarefa)
{
    return tokenUsuario(usuario, tarefa, false);
}

AutenticacaoQOrCloud OperacoesWebService::tokenUsuario(const std::string& usuario, Poco::Task* tarefa,
                                                       bool armazenadoTentado)
{
    Poco::Logger& log = logger("tokenUsuario");
    std::optional<AutenticacaoQOrCloud> token;
    if (const auto emCache = tokenEmCache(usuario))
        token = *emCache;
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    if (!token) {
        poco_information(log, "Token do portal para o usuário " + usuario
                                  + " não está em cache. Buscando no banco de dados.");
        token = conf.tokenUsuario(usuario);
        // A renewal of another thread may have filled the cache meanwhile: its token stands.
        if (const auto renovado = tokenValidoEmCache(usuario))
            return *renovado;
        atualizarTokenCache(usuario, *token);
        poco_information(log, "Token do portal para o usuário " + usuario + " obtido do banco (access_token_vazio="
                                  + (token->getAccessToken().empty() ? "1" : "0") + " access_token_len="
                                  + std::to_string(token->getAccessToken().size()) + ").");
    }

    if (token->expirado()) {
        poco_information(log, "Token do portal para o usuário " + usuario + " expirado. Renovando.");
        if (tarefa != nullptr && tarefa->isCancelled())
            throw Plugin::ExcecaoOperacaoCancelada();
        if (!assumeRenovacao(usuario, tarefa))
            return tokenUsuario(usuario, tarefa, armazenadoTentado);
        try {
            // Ended before any handler below runs: none may wait for a prompt's answer.
            const FimDaRenovacao fim{usuario};
            // Another thread may have renewed the account before this one took the renewal on.
            if (const auto emCache = tokenValidoEmCache(usuario))
                return *emCache;
            // Another process may have rotated the refresh token since this one was cached.
            if (!token->getAccessToken().empty())
                token = conf.tokenUsuario(usuario);
            poco_information(log, "[Cloud] op=request_start endpoint=PortalWS::renovaAccessToken user=" + usuario);
            Portal::OAuthAutenticacao resposta = conf.getPortalWs(false)->renovaAccessToken(token->getRefreshToken());
            token = convertAuthQOrCloud(resposta);
            API::Credenciais::apagaSegredo(resposta.accessToken);
            API::Credenciais::apagaSegredo(resposta.refreshToken);
            conf.alteraTokenUsuario(usuario, *token);
            atualizarTokenCache(usuario, *token);
        } catch (const Plugin::ExcecaoOperacaoCancelada&) {
            throw;
        } catch (const Portal::ExcecaoPortal& e) {
            poco_error(log, e.what());
            // Another process (the manager, a login of the user there) may have stored a new
            // login of the account since this one read it: that one is tried once before the
            // user is asked.
            if (!armazenadoTentado) {
                AutenticacaoQOrCloud armazenado = conf.tokenUsuario(usuario);
                if (armazenado.getRefreshToken() != token->getRefreshToken()) {
                    poco_information(log, "Token do portal recusado; o banco guarda outro refresh_token, renovando "
                                          "com ele. user=" + usuario);
                    atualizarTokenCache(usuario, armazenado);
                    return tokenUsuario(usuario, tarefa, true);
                }
            }
            // A task given up while the portal answered asks nobody.
            if (tarefa != nullptr && tarefa->isCancelled())
                throw Plugin::ExcecaoOperacaoCancelada();
            if (!Plugin::Gui::exibeRecuperaUsuario(usuario))
                throw Plugin::ExcecaoOperacaoCancelada();
            invalidarTokenCache(usuario);
            AutenticacaoQOrCloud armazenado = conf.tokenUsuario(usuario);
            if (armazenado.getRefreshToken() == token->getRefreshToken()) {
                poco_warning(log, "Recuperacao de login concluida, mas o refresh_token do banco continua "
                                  "igual ao que falhou - abortando sem recursao. user=" + usuario);
                throw Plugin::ExcecaoOperacaoCancelada();
            }
            atualizarTokenCache(usuario, armazenado);
            return tokenUsuario(usuario, tarefa);
        } catch (const std::exception& e) {
            poco_error(log, e.what());
            throw;
        }
    }

    if (token->getAccessToken().empty()) {
        poco_warning(log, "Token do portal com access_token vazio apos fluxo de obtencao/renovacao - "
                          "abortando (ExcecaoOperacaoCancelada). user=" + usuario);
        throw Plugin::ExcecaoOperacaoCancelada();
    }
    return std::move(*token);
}

AutenticacaoQOrCloud OperacoesWebService::tokenUsuario(const API::Compartimento& compartimento,
                                                       Poco::Task* tarefa)
{
    return tokenUsuario(VudIvaConf::getInstance(false).userNameDoCompartimento(compartimento), tarefa);
}

AutenticacaoQOrCloud OperacoesWebService::tokenUsuario(const std::shared_ptr<API::Compartimento>& compartimento,
                                                       Poco::Task* tarefa)
{
    return tokenUsuario(*compartimento, tarefa);
}

bool OperacoesWebService::aguardaRenovacoes(std::chrono::milliseconds limite)
{
    Renovacoes& r = renovacoes();
    std::unique_lock<std::mutex> l(r.m);
    return r.cv.wait_for(l, limite, [&r] { return r.emCurso.empty(); });
}

std::shared_ptr<const AutenticacaoQOrCloud> OperacoesWebService::tokenEmCache(const std::string& usuario)
{
    std::lock_guard<std::mutex> trava(cacheCloudAuthMutex);
    auto it = cacheCloudAuth.find(usuario);
    return it != cacheCloudAuth.end() ? it->second : nullptr;
}

std::shared_ptr<const AutenticacaoQOrCloud> OperacoesWebService::tokenValidoEmCache(const std::string& usuario)
{
    std::shared_ptr<const AutenticacaoQOrCloud> token = tokenEmCache(usuario);
    // What tokenUsuario returns at once, with no line logged.
    if (token && !token->expirado() && !token->getAccessToken().empty())
        return token;
    return nullptr;
}

void OperacoesWebService::confirmaTokenUsuario(const API::Compartimento& compartimento)
{
    const std::string usuario = VudIvaConf::getInstance(false).userNameDoCompartimento(compartimento);
    if (!tokenValidoEmCache(usuario))
        tokenUsuario(usuario, nullptr);
}

void OperacoesWebService::comTokenDoPortal(const API::Compartimento& compartimento, Poco::Task* tarefa,
                                           const std::function<void(const AutenticacaoQOrCloud&)>& pedido)
{
    const std::string usuario = VudIvaConf::getInstance(false).userNameDoCompartimento(compartimento);
    std::shared_ptr<const AutenticacaoQOrCloud> portal = tokenValidoEmCache(usuario);
    if (!portal)
        portal = std::make_shared<const AutenticacaoQOrCloud>(tokenUsuario(usuario, tarefa));
    try {
        pedido(*portal);
        return;
    } catch (const API::ExcecaoPortalToken& e) {
        // What the service answers for an access token it no longer accepts; the other token
        // refusals are not the account's.
        if (!dynamic_cast<const API::ExcecaoPortalTokenExpirado*>(&e)
            && !dynamic_cast<const API::ExcecaoPortalTokenInvalido*>(&e))
            throw;
        poco_warning(logger("tokenUsuario"), "[Cloud] access_token recusado pelo servico (" + e.fullText()
                                                 + "); renovando com o refresh_token. user=" + usuario);
    }
    {
        // Only the refused token goes: another thread may have renewed the account meanwhile.
        std::lock_guard<std::mutex> trava(cacheCloudAuthMutex);
        auto it = cacheCloudAuth.find(usuario);
        if (it != cacheCloudAuth.end() && it->second->getAccessToken() == portal->getAccessToken())
            cacheCloudAuth.erase(it);
    }
    pedido(tokenUsuario(usuario, tarefa));
}

void OperacoesWebService::atualizarTokenCache(const std::string& usuario, const AutenticacaoQOrCloud& token)
{
    std::lock_guard<std::mutex> trava(cacheCloudAuthMutex);
    cacheCloudAuth.insert_or_assign(usuario, std::make_shared<const AutenticacaoQOrCloud>(token));
}

void OperacoesWebService::invalidarTokenCache(const std::string& usuario)
{
    std::lock_guard<std::mutex> trava(cacheCloudAuthMutex);
    cacheCloudAuth.erase(usuario);
}

std::map<std::string, AutenticacaoQOrCloud> OperacoesWebService::getCacheCloudAuth()
{
    std::map<std::string, AutenticacaoQOrCloud> copia;
    std::lock_guard<std::mutex> trava(cacheCloudAuthMutex);
    for (const auto& [usuario, token] : cacheCloudAuth)
        copia.emplace(usuario, *token);
    return copia;
}

AutenticacaoQOrCloud OperacoesWebService::convertAuthQOrCloud(const Portal::OAuthAutenticacao& oauth)
{
    return AutenticacaoQOrCloud(oauth.accessToken, oauth.refreshToken, oauth.expiresIn);
}

} // namespace Qor::KMS
