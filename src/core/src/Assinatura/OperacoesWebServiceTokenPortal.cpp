// The accounts' portal access tokens: a process-wide cache, renewed through the portal.

#include <Qor/KMS/OperacoesWebService.h>

#include "OperacoesWebServiceInterno.h"
#include "PrazoDaChamada.h"
#include "Renovacoes.h"

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Portal/Excecoes.h>
#include <Qor/Portal/OAuthAutenticacao.h>

#include <Poco/Task.h>

#include <map>
#include <memory>
#include <mutex>

namespace Qor::KMS {

using API::AutenticacaoQOrCloud;
using Conf::VudIvaConf;
using namespace interno;

namespace {

// The accounts' tokens. Never destroyed: a host's thread may still sign, and a renewal's thread
// store its answer, while the process ends.
struct CacheDeTokens {
    std::mutex m;
    // Shared, never changed: a request takes the cached token without copying it.
    std::map<std::string, std::shared_ptr<const AutenticacaoQOrCloud>> tokens;
};

Platform::ProcessRecord<CacheDeTokens> g_cache;

CacheDeTokens& cacheDeTokens()
{
    return g_cache.get();
}

// A child forked while a parent thread held the cache's mutex would wait for it for ever: it
// reads the store anew.
void cacheNoFilho()
{
    g_cache.forgetInChild();
}

const bool g_cacheNoFork = (Platform::ForkHandlers::add(nullptr, nullptr, &cacheNoFilho), true);

} // namespace

AutenticacaoQOrCloud OperacoesWebService::tokenUsuario(const std::string& usuario, Poco::Task* tarefa)
{
    Poco::Logger& log = logger("tokenUsuario");
    if (renovacoes().haNaoGravados)
        naoGravado(usuario);
    std::shared_ptr<const AutenticacaoQOrCloud> token = tokenEmCache(usuario);
    if (!token) {
        poco_information(log, "Token do portal para o usuário " + contaNoLog(usuario)
                                  + " não está em cache. Buscando no banco de dados.");
        auto armazenado = std::make_shared<const AutenticacaoQOrCloud>(tokenArmazenado(usuario));
        {
            // A renewal of another thread may have filled the cache since the miss: its token,
            // newer than the one read, stands.
            CacheDeTokens& cache = cacheDeTokens();
            std::lock_guard<std::mutex> trava(cache.m);
            token = cache.tokens.try_emplace(usuario, armazenado).first->second;
        }
        if (token == armazenado) {
            poco_information(log, "Token do portal para o usuário " + contaNoLog(usuario)
                                  + " obtido do banco (access_token_vazio="
                                      + (token->getAccessToken().empty() ? "1" : "0") + " access_token_len="
                                      + std::to_string(token->getAccessToken().size()) + ").");
        }
    }

    if (token->expirado()) {
        poco_information(log, "Token do portal para o usuário " + contaNoLog(usuario) + " expirado. Renovando.");
        if (tarefa != nullptr && tarefa->isCancelled())
            throw Plugin::ExcecaoOperacaoCancelada();
        token = std::make_shared<const AutenticacaoQOrCloud>(desfechoDaRenovacao(
            usuario, tarefa, [&](std::chrono::steady_clock::time_point prazo) {
                return renovaTokenUsuario(usuario, tarefa, prazo);
            }));
    }

    if (token->getAccessToken().empty()) {
        poco_warning(log, "Token do portal com access_token vazio apos fluxo de obtencao/renovacao - "
                          "abortando (ExcecaoOperacaoCancelada). user=" + contaNoLog(usuario));
        throw Plugin::ExcecaoOperacaoCancelada();
    }
    return *token;
}

AutenticacaoQOrCloud OperacoesWebService::renovaTokenUsuario(const std::string& usuario, Poco::Task* tarefa,
                                                             std::optional<std::chrono::steady_clock::time_point> prazo)
{
    Poco::Logger& log = logger("tokenUsuario");
    if (!prazo)
        prazo = PrazoDaChamada::atual();
    // Another thread may have renewed the account before this one took the renewal on.
    if (const auto emCache = tokenValidoEmCache(usuario))
        return *emCache;
    // Read here, where no other renewal of this process runs: what the last one stored, or what
    // another process rotated since. A token read before may have been spent meanwhile.
    std::optional<AutenticacaoQOrCloud> token;
    // Whether the store was looked at again after the portal refused the last refresh token.
    bool armazenadoTentado = false;
    for (;;) {
        try {
            if (!token)
                token = tokenArmazenado(usuario);
            return trocaNoPortal(usuario, *token, tarefa, *prazo);
        } catch (const Plugin::ExcecaoOperacaoCancelada&) {
            throw;
        } catch (const Portal::ExcecaoPortal& e) {
            poco_error(log, e.what());
        } catch (const std::exception& e) {
            poco_error(log, e.what());
            throw;
        }
        // Another process (the manager, a login of the user there) may have stored a new login
        // of the account while the portal answered: that one is tried once before the user is
        // asked.
        if (!armazenadoTentado) {
            armazenadoTentado = true;
            AutenticacaoQOrCloud armazenado = tokenArmazenado(usuario);
            if (armazenado.getRefreshToken() != token->getRefreshToken()) {
                poco_information(log, "Token do portal recusado; o banco guarda outro refresh_token, renovando "
                                      "com ele. user=" + contaNoLog(usuario));
                atualizarTokenCache(usuario, armazenado);
                token = std::move(armazenado);
                continue;
            }
        }
        // A task given up while the portal answered asks nobody.
        if (tarefa != nullptr && tarefa->isCancelled())
            throw Plugin::ExcecaoOperacaoCancelada();
        if (!Plugin::Gui::exibeRecuperaUsuario(usuario))
            throw Plugin::ExcecaoOperacaoCancelada();
        // The user's time is not the portal's: the renewal with the new login waits anew.
        PrazoDaChamada::recomeca();
        prazo = PrazoDaChamada::atual();
        invalidarTokenCache(usuario);
        AutenticacaoQOrCloud armazenado = tokenArmazenado(usuario);
        if (armazenado.getRefreshToken() == token->getRefreshToken()) {
            poco_warning(log, "Recuperacao de login concluida, mas o refresh_token do banco continua "
                              "igual ao que falhou - abortando sem recursao. user=" + contaNoLog(usuario));
            throw Plugin::ExcecaoOperacaoCancelada();
        }
        atualizarTokenCache(usuario, armazenado);
        token = std::move(armazenado);
        armazenadoTentado = false;
    }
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

std::shared_ptr<const AutenticacaoQOrCloud> OperacoesWebService::tokenEmCache(const std::string& usuario)
{
    CacheDeTokens& cache = cacheDeTokens();
    std::lock_guard<std::mutex> trava(cache.m);
    auto it = cache.tokens.find(usuario);
    return it != cache.tokens.end() ? it->second : nullptr;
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

bool OperacoesWebService::tokenUsuarioConfirmado(const API::Compartimento& compartimento)
{
    return tokenValidoEmCache(VudIvaConf::getInstance(false).userNameDoCompartimento(compartimento)) != nullptr;
}

void OperacoesWebService::pedeComTokenDoPortal(const API::Compartimento& compartimento, Poco::Task* tarefa,
                                               const PedidoComToken& pedido)
{
    pedeComTokenDoPortal(VudIvaConf::getInstance(false).userNameDoCompartimento(compartimento), tarefa, pedido);
}

void OperacoesWebService::pedeComTokenDoPortal(const std::string& usuario, Poco::Task* tarefa,
                                               const PedidoComToken& pedido)
{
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
                                                 + "); renovando com o refresh_token. user=" + contaNoLog(usuario));
    }
    {
        // Only the refused token goes: another thread may have renewed the account meanwhile.
        CacheDeTokens& cache = cacheDeTokens();
        std::lock_guard<std::mutex> trava(cache.m);
        auto it = cache.tokens.find(usuario);
        if (it != cache.tokens.end() && it->second->getAccessToken() == portal->getAccessToken())
            cache.tokens.erase(it);
    }
    pedido(tokenUsuario(usuario, tarefa));
}

void OperacoesWebService::atualizarTokenCache(const std::string& usuario, const AutenticacaoQOrCloud& token)
{
    CacheDeTokens& cache = cacheDeTokens();
    std::lock_guard<std::mutex> trava(cache.m);
    cache.tokens.insert_or_assign(usuario, std::make_shared<const AutenticacaoQOrCloud>(token));
}

void OperacoesWebService::invalidarTokenCache(const std::string& usuario)
{
    CacheDeTokens& cache = cacheDeTokens();
    std::lock_guard<std::mutex> trava(cache.m);
    cache.tokens.erase(usuario);
}

std::map<std::string, AutenticacaoQOrCloud> OperacoesWebService::getCacheCloudAuth()
{
    std::map<std::string, AutenticacaoQOrCloud> copia;
    CacheDeTokens& cache = cacheDeTokens();
    std::lock_guard<std::mutex> trava(cache.m);
    for (const auto& [usuario, token] : cache.tokens)
        copia.emplace(usuario, *token);
    return copia;
}

AutenticacaoQOrCloud OperacoesWebService::convertAuthQOrCloud(const Portal::OAuthAutenticacao& oauth)
{
    return AutenticacaoQOrCloud(oauth.accessToken, oauth.refreshToken, oauth.expiresIn);
}

} // namespace Qor::KMS
