// The accounts' portal access tokens: a process-wide cache, renewed through the portal.

#include <Qor/KMS/OperacoesWebService.h>

#include "OperacoesWebServiceInterno.h"

#include <Qor/Exception.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Portal/ClientePortal.h>
#include <Qor/Portal/Excecoes.h>
#include <Qor/Portal/OAuthAutenticacao.h>

#include <Poco/Task.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace Qor::KMS {

using API::AutenticacaoQOrCloud;
using Conf::VudIvaConf;
using namespace interno;

namespace {

// The renewals of this process in flight, one per account at most. The portal spends a refresh
// token at its first use: a second renewal with the same one is refused as a reuse, and would
// cost the account's login. So the threads that need an account while its renewal runs wait for
// it and take what it came to, whatever it is: its token, or the exception that ended it (the
// user declined a new login, the prompt ended unanswered, the portal failed). Renewing again in
// its stead would present a refused or spent refresh token anew, or ask the user once more.
struct Renovacoes {
    struct Desfecho {
        bool pronto = false;
        std::optional<AutenticacaoQOrCloud> token;
        // The exception that ended it: a copy of the system's own, or any other as it was thrown.
        std::shared_ptr<const Qor::Exception> excecao;
        std::exception_ptr outra;
    };
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, std::shared_ptr<Desfecho>> emCurso;
};

Renovacoes& renovacoes()
{
    static Renovacoes r;
    return r;
}

// How often a thread waiting for another's renewal looks whether its task was given up.
constexpr std::chrono::milliseconds kFatiaDeEspera(100);

// The end of the account's renewal: run by `renova` on this thread when no other is in flight,
// else the one in flight, waited for. A task given up while it waits stops waiting at once.
AutenticacaoQOrCloud desfechoDaRenovacao(const std::string& usuario, Poco::Task* tarefa,
                                         const std::function<AutenticacaoQOrCloud()>& renova)
{
    Renovacoes& r = renovacoes();
    std::shared_ptr<Renovacoes::Desfecho> desfecho;
    {
        std::unique_lock<std::mutex> l(r.m);
        std::shared_ptr<Renovacoes::Desfecho>& emCurso = r.emCurso[usuario];
        if (emCurso) {
            desfecho = emCurso;
            while (!desfecho->pronto) {
                if (tarefa != nullptr && tarefa->isCancelled())
                    throw Plugin::ExcecaoOperacaoCancelada();
                r.cv.wait_for(l, kFatiaDeEspera);
            }
            // An ended renewal's outcome no longer changes. Each waiter throws a copy of its own:
            // a handler may change the exception it caught.
            l.unlock();
            if (desfecho->excecao)
                desfecho->excecao->rethrow();
            if (desfecho->outra)
                std::rethrow_exception(desfecho->outra);
            return *desfecho->token;
        }
        emCurso = desfecho = std::make_shared<Renovacoes::Desfecho>();
    }
    const auto conclui = [&](std::optional<AutenticacaoQOrCloud> token, std::shared_ptr<const Qor::Exception> excecao,
                             std::exception_ptr outra) {
        {
            std::lock_guard<std::mutex> l(r.m);
            desfecho->token = std::move(token);
            desfecho->excecao = std::move(excecao);
            desfecho->outra = std::move(outra);
            desfecho->pronto = true;
            r.emCurso.erase(usuario);
        }
        r.cv.notify_all();
    };
    try {
        AutenticacaoQOrCloud token = renova();
        conclui(token, nullptr, nullptr);
        return token;
    } catch (const Qor::Exception& e) {
        conclui(std::nullopt, std::shared_ptr<const Qor::Exception>(e.clone()), nullptr);
        throw;
    } catch (...) {
        conclui(std::nullopt, nullptr, std::current_exception());
        throw;
    }
}

} // namespace

std::map<std::string, std::shared_ptr<const AutenticacaoQOrCloud>> OperacoesWebService::cacheCloudAuth;
std::mutex OperacoesWebService::cacheCloudAuthMutex;

AutenticacaoQOrCloud OperacoesWebService::tokenUsuario(const std::string& usuario, Poco::Task* tarefa)
{
    Poco::Logger& log = logger("tokenUsuario");
    std::shared_ptr<const AutenticacaoQOrCloud> token = tokenEmCache(usuario);
    if (!token) {
        poco_information(log, "Token do portal para o usuário " + usuario
                                  + " não está em cache. Buscando no banco de dados.");
        auto armazenado = std::make_shared<const AutenticacaoQOrCloud>(VudIvaConf::getInstance(false).tokenUsuario(usuario));
        {
            // A renewal of another thread may have filled the cache since the miss: its token,
            // newer than the one read, stands.
            std::lock_guard<std::mutex> trava(cacheCloudAuthMutex);
            token = cacheCloudAuth.try_emplace(usuario, armazenado).first->second;
        }
        if (token == armazenado) {
            poco_information(log, "Token do portal para o usuário " + usuario + " obtido do banco (access_token_vazio="
                                      + (token->getAccessToken().empty() ? "1" : "0") + " access_token_len="
                                      + std::to_string(token->getAccessToken().size()) + ").");
        }
    }

    if (token->expirado()) {
        poco_information(log, "Token do portal para o usuário " + usuario + " expirado. Renovando.");
        if (tarefa != nullptr && tarefa->isCancelled())
            throw Plugin::ExcecaoOperacaoCancelada();
        token = std::make_shared<const AutenticacaoQOrCloud>(
            desfechoDaRenovacao(usuario, tarefa, [&] { return renovaTokenUsuario(usuario, tarefa); }));
    }

    if (token->getAccessToken().empty()) {
        poco_warning(log, "Token do portal com access_token vazio apos fluxo de obtencao/renovacao - "
                          "abortando (ExcecaoOperacaoCancelada). user=" + usuario);
        throw Plugin::ExcecaoOperacaoCancelada();
    }
    return *token;
}

AutenticacaoQOrCloud OperacoesWebService::renovaTokenUsuario(const std::string& usuario, Poco::Task* tarefa)
{
    Poco::Logger& log = logger("tokenUsuario");
    // Another thread may have renewed the account before this one took the renewal on.
    if (const auto emCache = tokenValidoEmCache(usuario))
        return *emCache;
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    // Read here, where no other renewal of this process runs: what the last one stored, or what
    // another process rotated since. A token read before may have been spent meanwhile.
    std::optional<AutenticacaoQOrCloud> token;
    // Whether the store was looked at again after the portal refused the last refresh token.
    bool armazenadoTentado = false;
    for (;;) {
        try {
            if (!token)
                token = conf.tokenUsuario(usuario);
            poco_information(log, "[Cloud] op=request_start endpoint=PortalWS::renovaAccessToken user=" + usuario);
            Portal::OAuthAutenticacao resposta = conf.getPortalWs(false)->renovaAccessToken(token->getRefreshToken());
            AutenticacaoQOrCloud renovado = convertAuthQOrCloud(resposta);
            API::Credenciais::apagaSegredo(resposta.accessToken);
            API::Credenciais::apagaSegredo(resposta.refreshToken);
            conf.alteraTokenUsuario(usuario, renovado);
            atualizarTokenCache(usuario, renovado);
            return renovado;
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
            AutenticacaoQOrCloud armazenado = conf.tokenUsuario(usuario);
            if (armazenado.getRefreshToken() != token->getRefreshToken()) {
                poco_information(log, "Token do portal recusado; o banco guarda outro refresh_token, renovando "
                                      "com ele. user=" + usuario);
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
        invalidarTokenCache(usuario);
        AutenticacaoQOrCloud armazenado = conf.tokenUsuario(usuario);
        if (armazenado.getRefreshToken() == token->getRefreshToken()) {
            poco_warning(log, "Recuperacao de login concluida, mas o refresh_token do banco continua "
                              "igual ao que falhou - abortando sem recursao. user=" + usuario);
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
