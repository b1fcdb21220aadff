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
#include <algorithm>
#include <cstdint>

namespace Qor::KMS {

using API::AutenticacaoQOrCloud;
using Conf::VudIvaConf;
using namespace interno;

namespace {

// The accounts whose token a thread of this process is renewing, up to the new login the
// user is asked for when the portal refuses. The portal spends a refresh token at its first
// use: a second renewal with the same one is refused as a reuse, and would cost the account's
// login, so the others wait for the first and take what it stored; and a user asked once does
// not get a second prompt from a thread that met the same refusal.
struct Renovacoes {
    struct Conta {
        bool emCurso = false;
        std::uint64_t vez = 0;       // numbers the renewals of the account
        std::uint64_t recusada = 0;  // the last one whose new login the user declined
    };
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, Conta> contas;
};

Renovacoes& renovacoes()
{
    static Renovacoes r;
    return r;
}

// How often a thread waiting for another's renewal looks whether its task was given up.
constexpr std::chrono::milliseconds kFatiaDeEspera(100);

// This thread's renewal of an account: taken on at its construction, or waited for when
// another thread holds it (see `minha`). A task given up while it waits stops waiting at once.
class VezDaRenovacao {
public:
    VezDaRenovacao(const std::string& usuario, Poco::Task* tarefa) : usuario_(usuario)
    {
        Renovacoes& r = renovacoes();
        std::unique_lock<std::mutex> l(r.m);
        Renovacoes::Conta& conta = r.contas[usuario];
        if (!conta.emCurso) {
            conta.emCurso = true;
            vez_ = ++conta.vez;
            return;
        }
        const std::uint64_t outra = conta.vez;
        while (conta.emCurso && conta.vez == outra) {
            if (tarefa != nullptr && tarefa->isCancelled())
                throw Plugin::ExcecaoOperacaoCancelada();
            r.cv.wait_for(l, kFatiaDeEspera);
        }
        // The user declined to log in anew on that renewal: not asked again for it.
        if (conta.recusada == outra)
            throw Plugin::ExcecaoOperacaoCancelada();
    }
    ~VezDaRenovacao() { encerra(); }
    VezDaRenovacao(const VezDaRenovacao&) = delete;
    VezDaRenovacao& operator=(const VezDaRenovacao&) = delete;

    // False when another thread's renewal ended meanwhile: the caller reads what it stored.
    bool minha() const { return vez_ != 0; }
    // The user declined the new login this renewal asked for.
    void recusada()
    {
        std::lock_guard<std::mutex> l(renovacoes().m);
        renovacoes().contas[usuario_].recusada = vez_;
    }
    // Lets the account go, before this thread renews it anew itself.
    void encerra()
    {
        if (vez_ == 0)
            return;
        Renovacoes& r = renovacoes();
        {
            std::lock_guard<std::mutex> l(r.m);
            r.contas[usuario_].emCurso = false;
        }
        vez_ = 0;
        r.cv.notify_all();
    }

private:
    const std::string& usuario_;
    std::uint64_t vez_ = 0;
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
        VezDaRenovacao vez(usuario, tarefa);
        if (!vez.minha())
            return tokenUsuario(usuario, tarefa, armazenadoTentado);
        try {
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
                    vez.encerra();
                    return tokenUsuario(usuario, tarefa, true);
                }
            }
            // A task given up while the portal answered asks nobody.
            if (tarefa != nullptr && tarefa->isCancelled())
                throw Plugin::ExcecaoOperacaoCancelada();
            // The other threads that need the account wait for this answer.
            if (!Plugin::Gui::exibeRecuperaUsuario(usuario)) {
                vez.recusada();
                throw Plugin::ExcecaoOperacaoCancelada();
            }
            invalidarTokenCache(usuario);
            AutenticacaoQOrCloud armazenado = conf.tokenUsuario(usuario);
            if (armazenado.getRefreshToken() == token->getRefreshToken()) {
                poco_warning(log, "Recuperacao de login concluida, mas o refresh_token do banco continua "
                                  "igual ao que falhou - abortando sem recursao. user=" + usuario);
                vez.recusada();
                throw Plugin::ExcecaoOperacaoCancelada();
            }
            atualizarTokenCache(usuario, armazenado);
            vez.encerra();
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
    return r.cv.wait_for(l, limite, [&r] {
        return std::none_of(r.contas.begin(), r.contas.end(), [](const auto& c) { return c.second.emCurso; });
    });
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
