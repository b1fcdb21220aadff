// The accounts' portal access tokens: a process-wide cache, renewed through the portal.

#include <Qor/KMS/OperacoesWebService.h>

#include "OperacoesWebServiceInterno.h"

#include <Qor/Exception.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Conf/SessaoDaThread.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Portal/ClientePortal.h>
#include <Qor/Portal/Excecoes.h>
#include <Qor/Portal/OAuthAutenticacao.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/Platform/NamedLock.h>

#include <Poco/Task.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace Qor::KMS {

using API::AutenticacaoQOrCloud;
using Conf::VudIvaConf;
using namespace interno;

namespace {

// The end of a piece of work others wait for: its token, or the exception that ended it (a copy
// of the system's own, or any other as it was thrown).
struct Desfecho {
    bool pronto = false;
    std::optional<AutenticacaoQOrCloud> token;
    std::shared_ptr<const Qor::Exception> excecao;
    std::exception_ptr outra;

    // Each waiter throws a copy of its own: a handler may change the exception it caught.
    AutenticacaoQOrCloud resultado() const
    {
        if (excecao)
            excecao->rethrow();
        if (outra)
            std::rethrow_exception(outra);
        return *token;
    }
};

// A refresh grant sent to the portal, on a thread of its own. The portal spends the refresh
// token when it takes the grant: its answer is the account's only login from then on, so it is
// read for as long as the portal's connection allows and kept whoever still waits for it.
struct Troca {
    Desfecho desfecho;
    std::string apresentado; // the refresh token the grant carries
    std::thread thread;
};

// The renewals of this process in flight, one per account at most. A second renewal with the
// refresh token the first one presented is refused as a reuse, and would cost the account's
// login. So the threads that need an account while its renewal runs wait for it and take what
// it came to, whatever it is: its token, or the exception that ended it (the user declined a
// new login, the prompt ended unanswered, the portal failed). Renewing again in its stead would
// present a refused or spent refresh token anew, or ask the user once more.
struct Renovacoes {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, std::shared_ptr<Desfecho>> emCurso;
    // At most one grant per account at the portal; a renewal whose callers stopped waiting
    // leaves its grant here, and the next renewal of the account waits for that one.
    std::map<std::string, std::shared_ptr<Troca>> trocas;
    // Every grant's thread until it is joined.
    std::vector<std::shared_ptr<Troca>> threads;
    // Tokens the portal issued that the store refused to keep (a busy database, a full disk),
    // with the refresh token they replace: they serve this process and are written again.
    struct NaoGravado {
        AutenticacaoQOrCloud token;
        std::string substituido;
    };
    std::map<std::string, NaoGravado> naoGravados;
    std::atomic<bool> haNaoGravados{false};
    // While set, nobody waits for a renewal and no grant starts: the process or module ends.
    bool interrompidas = false;
    std::chrono::milliseconds espera{30000};
};

// Never destroyed: a grant's thread may still be at the portal when the process ends.
Renovacoes& renovacoes()
{
    static auto* const r = new Renovacoes;
    return *r;
}

// How often a thread waiting for a renewal looks whether it should stop waiting.
constexpr std::chrono::milliseconds kFatiaDeEspera(100);

// Waits, with the lock held, until the work is done; a task given up or the end of the process
// stops the wait with ExcecaoOperacaoCancelada, a deadline that passes with the portal's own
// time-out.
void aguarda(std::unique_lock<std::mutex>& l, const Desfecho& desfecho, Poco::Task* tarefa,
             std::optional<std::chrono::steady_clock::time_point> prazo)
{
    Renovacoes& r = renovacoes();
    while (!desfecho.pronto) {
        if ((tarefa != nullptr && tarefa->isCancelled()) || r.interrompidas)
            throw Plugin::ExcecaoOperacaoCancelada();
        if (prazo && std::chrono::steady_clock::now() >= *prazo)
            throw Web::ExcecaoTimeout("Erro de timeout", std::string());
        r.cv.wait_for(l, kFatiaDeEspera);
    }
}

// Ends the work: its waiters take the outcome from now on.
template <typename Corpo>
void conclui(Desfecho& desfecho, Corpo&& depois, std::optional<AutenticacaoQOrCloud> token,
             std::shared_ptr<const Qor::Exception> excecao, std::exception_ptr outra)
{
    Renovacoes& r = renovacoes();
    {
        std::lock_guard<std::mutex> l(r.m);
        desfecho.token = std::move(token);
        desfecho.excecao = std::move(excecao);
        desfecho.outra = std::move(outra);
        desfecho.pronto = true;
        depois();
    }
    r.cv.notify_all();
}

// Runs the work and ends the outcome with what it returned or threw.
template <typename Trabalho, typename Corpo>
AutenticacaoQOrCloud executa(Desfecho& desfecho, Trabalho&& trabalho, Corpo&& depois)
{
    try {
        AutenticacaoQOrCloud token = trabalho();
        conclui(desfecho, depois, token, nullptr, nullptr);
        return token;
    } catch (const Qor::Exception& e) {
        conclui(desfecho, depois, std::nullopt, std::shared_ptr<const Qor::Exception>(e.clone()), nullptr);
        throw;
    } catch (...) {
        conclui(desfecho, depois, std::nullopt, nullptr, std::current_exception());
        throw;
    }
}

// The end of the account's renewal: run by `renova` on this thread when no other is in flight,
// else the one in flight, waited for. A task given up while it waits stops waiting at once.
AutenticacaoQOrCloud desfechoDaRenovacao(const std::string& usuario, Poco::Task* tarefa,
                                         const std::function<AutenticacaoQOrCloud()>& renova)
{
    Renovacoes& r = renovacoes();
    std::shared_ptr<Desfecho> desfecho;
    {
        std::unique_lock<std::mutex> l(r.m);
        std::shared_ptr<Desfecho>& emCurso = r.emCurso[usuario];
        if (emCurso) {
            desfecho = emCurso;
            aguarda(l, *desfecho, tarefa, std::nullopt);
            // An ended renewal's outcome no longer changes.
            l.unlock();
            return desfecho->resultado();
        }
        emCurso = desfecho = std::make_shared<Desfecho>();
    }
    return executa(*desfecho, renova, [&] { r.emCurso.erase(usuario); });
}

// Joins the grants' threads that ended (with the lock held: an ended grant's thread only
// returns).
void juntaTerminadas(Renovacoes& r)
{
    for (auto it = r.threads.begin(); it != r.threads.end();) {
        if ((*it)->desfecho.pronto) {
            (*it)->thread.join();
            it = r.threads.erase(it);
        } else {
            ++it;
        }
    }
}

// Keeps the portal's new token in the store; one the store refuses is kept in the process, in
// place of the refresh token it replaces, and written again later.
void guarda(const std::string& usuario, const AutenticacaoQOrCloud& token, const std::string& substituido)
{
    Renovacoes& r = renovacoes();
    try {
        VudIvaConf::getInstance(false).alteraTokenUsuario(usuario, token);
        std::lock_guard<std::mutex> l(r.m);
        r.naoGravados.erase(usuario);
        r.haNaoGravados = !r.naoGravados.empty();
    } catch (const std::exception& e) {
        poco_error(logger("tokenUsuario"), "Token do portal renovado e não gravado; mantido no processo para nova "
                                            "tentativa. user=" + usuario + ": " + e.what());
        std::lock_guard<std::mutex> l(r.m);
        r.naoGravados.insert_or_assign(usuario, Renovacoes::NaoGravado{token, substituido});
        r.haNaoGravados = true;
    }
}

// The token the store refused before, when it still has to serve in its place: written again
// where the store still holds the refresh token it replaces. A login stored since (another
// process's) stands, and the kept token goes.
std::optional<AutenticacaoQOrCloud> naoGravado(const std::string& usuario)
{
    Renovacoes& r = renovacoes();
    std::optional<Renovacoes::NaoGravado> guardado;
    {
        std::lock_guard<std::mutex> l(r.m);
        const auto it = r.naoGravados.find(usuario);
        if (it == r.naoGravados.end())
            return std::nullopt;
        guardado = it->second;
    }
    try {
        VudIvaConf& conf = VudIvaConf::getInstance(false);
        if (conf.tokenUsuario(usuario).getRefreshToken() == guardado->substituido)
            conf.alteraTokenUsuario(usuario, guardado->token);
        std::lock_guard<std::mutex> l(r.m);
        const auto it = r.naoGravados.find(usuario);
        if (it != r.naoGravados.end() && it->second.token.getRefreshToken() == guardado->token.getRefreshToken())
            r.naoGravados.erase(it);
        r.haNaoGravados = !r.naoGravados.empty();
        return std::nullopt;
    } catch (const std::exception& e) {
        poco_error(logger("tokenUsuario"), "Token do portal ainda não gravado. user=" + usuario + ": " + e.what());
        return guardado->token;
    }
}

// What the renewal presents: the store's refresh token, or the one this process holds that the
// store refused.
AutenticacaoQOrCloud tokenArmazenado(const std::string& usuario)
{
    if (std::optional<AutenticacaoQOrCloud> guardado = naoGravado(usuario))
        return *std::move(guardado);
    return VudIvaConf::getInstance(false).tokenUsuario(usuario);
}

// The turn of this thread's grant among the user's processes: the portal spends a refresh token
// at its first use, so a grant is sent only once the one before it, in any process, stored its
// answer. Waiting for the turn ends with the process (no grant was sent yet) or at the grant's
// own limit.
std::unique_lock<Platform::NamedLock> vezDeRenovar()
{
    static const std::unique_ptr<Platform::NamedLock> trava = Platform::NamedLock::openForProcess("kms_renovacao");
    std::unique_lock<Platform::NamedLock> vez(*trava, std::defer_lock);
    const auto limite = std::chrono::steady_clock::now() + OperacoesWebService::limiteDaRenovacao();
    Renovacoes& r = renovacoes();
    while (!vez.try_lock()) {
        std::unique_lock<std::mutex> l(r.m);
        if (r.interrompidas)
            throw Plugin::ExcecaoOperacaoCancelada();
        if (std::chrono::steady_clock::now() >= limite)
            throw Web::ExcecaoTimeout("Erro de timeout", std::string());
        r.cv.wait_for(l, kFatiaDeEspera);
    }
    return vez;
}

// The grant's thread: the portal's answer, awaited up to the renewal's own limit, goes to the
// cache first (this process keeps it whatever the store does) and then to the store.
void troca(const std::string& usuario, const std::shared_ptr<Troca>& troca)
{
    Renovacoes& r = renovacoes();
    try {
        executa(
            troca->desfecho,
            [&] {
                // The thread's database session closes before its waiters may join it.
                struct SessaoLiberada {
                    ~SessaoLiberada()
                    {
                        try {
                            Conf::liberaSessaoDaThread();
                        } catch (...) {
                        }
                    }
                } sessao;
                std::unique_lock<Platform::NamedLock> vez = vezDeRenovar();
                // What the store holds now: another process may have renewed meanwhile.
                const std::string refresh = tokenArmazenado(usuario).getRefreshToken();
                {
                    std::lock_guard<std::mutex> l(r.m);
                    troca->apresentado = refresh;
                }
                Portal::OAuthAutenticacao resposta =
                    VudIvaConf::getInstance(false).getPortalWs(false)->renovaAccessToken(refresh);
                AutenticacaoQOrCloud renovado = OperacoesWebService::convertAuthQOrCloud(resposta);
                API::Credenciais::apagaSegredo(resposta.accessToken);
                API::Credenciais::apagaSegredo(resposta.refreshToken);
                OperacoesWebService::atualizarTokenCache(usuario, renovado);
                guarda(usuario, renovado, refresh);
                return renovado;
            },
            [&] {
                const auto it = r.trocas.find(usuario);
                if (it != r.trocas.end() && it->second == troca)
                    r.trocas.erase(it);
            });
    } catch (...) {
        // Its waiters have it.
    }
}

// The answer to the grant of the account's refresh token: the grant in flight when there is one
// (token then names the refresh token it presents), else one sent now. The caller waits until
// its deadline; the grant goes on without it. A grant the caller did not send that ended
// without the portal's word (a time-out, a dropped connection) is followed by one of its own.
AutenticacaoQOrCloud trocaNoPortal(const std::string& usuario, AutenticacaoQOrCloud& token, Poco::Task* tarefa)
{
    Renovacoes& r = renovacoes();
    const auto portal = VudIvaConf::getInstance(false).getPortalWs(false);
    const auto espera = std::max<std::chrono::milliseconds>(
        OperacoesWebService::esperaPelaRenovacao(), std::chrono::seconds(portal->getConfiguracao().timeout));
    const auto prazo = std::chrono::steady_clock::now() + espera;
    for (;;) {
        std::shared_ptr<Troca> emCurso;
        bool propria = false;
        std::unique_lock<std::mutex> l(r.m);
        if (r.interrompidas)
            throw Plugin::ExcecaoOperacaoCancelada();
        std::shared_ptr<Troca>& daConta = r.trocas[usuario];
        if (daConta) {
            emCurso = daConta;
            if (emCurso->apresentado != token.getRefreshToken())
                token = AutenticacaoQOrCloud(emCurso->apresentado);
            poco_information(logger("tokenUsuario"),
                             "Renovação do token do portal já enviada; aguardando sua resposta. user=" + usuario);
        } else {
            juntaTerminadas(r);
            daConta = emCurso = std::make_shared<Troca>();
            propria = true;
            emCurso->apresentado = token.getRefreshToken();
            poco_information(logger("tokenUsuario"),
                             "[Cloud] op=request_start endpoint=PortalWS::renovaAccessToken user=" + usuario);
            try {
                emCurso->thread = std::thread(troca, usuario, emCurso);
            } catch (...) {
                r.trocas.erase(usuario);
                throw;
            }
            r.threads.push_back(emCurso);
        }
        aguarda(l, emCurso->desfecho, tarefa, prazo);
        // The grant presents what the store held when its turn came.
        if (emCurso->apresentado != token.getRefreshToken())
            token = AutenticacaoQOrCloud(emCurso->apresentado);
        l.unlock();
        const Desfecho& desfecho = emCurso->desfecho;
        if (!propria && !desfecho.token && !dynamic_cast<const Portal::ExcecaoPortal*>(desfecho.excecao.get()))
            continue;
        return desfecho.resultado();
    }
}

} // namespace

std::map<std::string, std::shared_ptr<const AutenticacaoQOrCloud>> OperacoesWebService::cacheCloudAuth;
std::mutex OperacoesWebService::cacheCloudAuthMutex;

AutenticacaoQOrCloud OperacoesWebService::tokenUsuario(const std::string& usuario, Poco::Task* tarefa)
{
    Poco::Logger& log = logger("tokenUsuario");
    if (renovacoes().haNaoGravados)
        naoGravado(usuario);
    std::shared_ptr<const AutenticacaoQOrCloud> token = tokenEmCache(usuario);
    if (!token) {
        poco_information(log, "Token do portal para o usuário " + usuario
                                  + " não está em cache. Buscando no banco de dados.");
        auto armazenado = std::make_shared<const AutenticacaoQOrCloud>(tokenArmazenado(usuario));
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
    // Read here, where no other renewal of this process runs: what the last one stored, or what
    // another process rotated since. A token read before may have been spent meanwhile.
    std::optional<AutenticacaoQOrCloud> token;
    // Whether the store was looked at again after the portal refused the last refresh token.
    bool armazenadoTentado = false;
    for (;;) {
        try {
            if (!token)
                token = tokenArmazenado(usuario);
            return trocaNoPortal(usuario, *token, tarefa);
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
        AutenticacaoQOrCloud armazenado = tokenArmazenado(usuario);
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
    std::vector<std::string> naoGravados;
    bool terminadas = false;
    {
        std::unique_lock<std::mutex> l(r.m);
        terminadas = r.cv.wait_for(l, limite, [&r] { return r.emCurso.empty() && r.trocas.empty(); });
        juntaTerminadas(r);
        for (const auto& [usuario, guardado] : r.naoGravados)
            naoGravados.push_back(usuario);
    }
    for (const std::string& usuario : naoGravados)
        naoGravado(usuario);
    return terminadas;
}

std::chrono::milliseconds OperacoesWebService::limiteDaRenovacao()
{
    // The grant's own deadline, and the moment its thread takes to store the answer (a busy
    // store waits some seconds).
    std::int32_t timeout = 0;
    try {
        timeout = static_cast<std::int32_t>(VudIvaConf::getInstance(false).getWSTimeout());
    } catch (const std::exception&) {
        // The least deadline then.
    }
    return Portal::ClientePortal::prazoDaRenovacao(timeout) + std::chrono::seconds(10);
}

void OperacoesWebService::interrompeRenovacoes(bool interrompidas)
{
    Renovacoes& r = renovacoes();
    {
        std::lock_guard<std::mutex> l(r.m);
        r.interrompidas = interrompidas;
    }
    r.cv.notify_all();
}

void OperacoesWebService::defineEsperaPelaRenovacao(std::chrono::milliseconds espera)
{
    Renovacoes& r = renovacoes();
    std::lock_guard<std::mutex> l(r.m);
    r.espera = espera;
}

std::chrono::milliseconds OperacoesWebService::esperaPelaRenovacao()
{
    Renovacoes& r = renovacoes();
    std::lock_guard<std::mutex> l(r.m);
    return r.espera;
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
