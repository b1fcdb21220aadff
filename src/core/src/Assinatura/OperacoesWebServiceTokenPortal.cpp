// The accounts' portal access tokens: a process-wide cache, renewed through the portal.

#include <Qor/KMS/OperacoesWebService.h>

#include "OperacoesWebServiceInterno.h"

#include <Qor/Exception.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/SessaoDaThread.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Portal/ClientePortal.h>
#include <Qor/Portal/Excecoes.h>
#include <Qor/Portal/OAuthAutenticacao.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/Platform/AnswerPipe.h>
#include <Qor/Platform/NamedLock.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/StandardStreams.h>

#include <Poco/Exception.h>
#include <Poco/SHA2Engine.h>
#include <Poco/Task.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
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
    // The caller that ran the work gave up on its own terms (its task, its deadline): not an
    // outcome for the others, who wait on theirs.
    bool doChamador = false;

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
    // Its thread has nothing left to do but return: its answer may have served its waiters
    // before it was stored.
    bool terminada = false;
    // Its answer served before it was stored.
    bool antecipada = false;
};

// The end of a grant sent by a renewal's own process: its answer, or the exception that ended it.
AutenticacaoQOrCloud desfechoDaCorretora(const std::string& usuario, std::string& linha);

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
    // The renewal's limit set for this process (tests), in place of the portal's.
    std::optional<std::chrono::milliseconds> limite;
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
            throw Portal::ExcecaoPortalDemorado();
        r.cv.wait_for(l, kFatiaDeEspera);
    }
}

// How long a caller waits for the service: 30 s, or the portal client's own time-out when
// longer.
std::chrono::milliseconds esperaDoChamador()
{
    const auto portal = VudIvaConf::getInstance(false).getPortalWs(false);
    return std::max<std::chrono::milliseconds>(OperacoesWebService::esperaPelaRenovacao(),
                                               std::chrono::seconds(portal->getConfiguracao().timeout));
}

// The start of the thread's call, if one is in scope; plain values, destroyed with nothing.
thread_local bool t_comPrazo = false;
thread_local std::chrono::steady_clock::time_point t_inicio;

// When a caller that starts waiting for a renewal now stops: at its call's deadline.
std::chrono::steady_clock::time_point prazoDoChamador()
{
    return PrazoDaChamada::atual();
}

} // namespace

namespace interno {

PrazoDaChamada::PrazoDaChamada() : tinha_(t_comPrazo), anterior_(t_inicio)
{
    // A call inside another keeps the outer call's deadline.
    if (!tinha_) {
        t_inicio = std::chrono::steady_clock::now();
        t_comPrazo = true;
    }
}

PrazoDaChamada::~PrazoDaChamada()
{
    t_comPrazo = tinha_;
    t_inicio = anterior_;
}

std::chrono::steady_clock::time_point PrazoDaChamada::atual()
{
    return (t_comPrazo ? t_inicio : std::chrono::steady_clock::now()) + esperaDoChamador();
}

void PrazoDaChamada::recomeca()
{
    if (t_comPrazo)
        t_inicio = std::chrono::steady_clock::now();
}

std::unique_lock<Platform::NamedLock> travaAte(Platform::NamedLock& trava, std::chrono::steady_clock::time_point prazo)
{
    Renovacoes& r = renovacoes();
    std::unique_lock<Platform::NamedLock> travada(trava, std::defer_lock);
    for (;;) {
        {
            std::lock_guard<std::mutex> l(r.m);
            if (r.interrompidas)
                throw Plugin::ExcecaoOperacaoCancelada();
        }
        const auto agora = std::chrono::steady_clock::now();
        if (travada.try_lock_until(std::min(prazo, agora + kFatiaDeEspera)))
            return travada;
        if (std::chrono::steady_clock::now() >= prazo)
            throw Portal::ExcecaoPortalDemorado();
    }
}

} // namespace interno

namespace {

// Ends the work: its waiters take the outcome from now on. A work ended already keeps the
// outcome it had.
template <typename Corpo>
void conclui(Desfecho& desfecho, Corpo&& depois, std::optional<AutenticacaoQOrCloud> token,
             std::shared_ptr<const Qor::Exception> excecao, std::exception_ptr outra)
{
    Renovacoes& r = renovacoes();
    {
        std::lock_guard<std::mutex> l(r.m);
        if (desfecho.pronto)
            return;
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
// else the one in flight, waited for. A task given up while it waits stops waiting at once. A
// renewal whose caller gave up on its own terms is no outcome for the others: each takes the
// renewal on again, joining its grant still in flight, until its own deadline (`prazo`, when
// it began to wait) or give-up.
AutenticacaoQOrCloud
desfechoDaRenovacao(const std::string& usuario, Poco::Task* tarefa,
                    const std::function<AutenticacaoQOrCloud(std::chrono::steady_clock::time_point)>& renova)
{
    Renovacoes& r = renovacoes();
    const auto prazo = prazoDoChamador();
    for (;;) {
        std::shared_ptr<Desfecho> desfecho;
        {
            std::unique_lock<std::mutex> l(r.m);
            std::shared_ptr<Desfecho>& emCurso = r.emCurso[usuario];
            if (emCurso) {
                desfecho = emCurso;
                // The renewal in flight ends by its own deadline, or by the user's answer to
                // its prompt, which this thread takes too.
                aguarda(l, *desfecho, tarefa, std::nullopt);
                // An ended renewal's outcome no longer changes.
                l.unlock();
                if (desfecho->doChamador)
                    continue;
                return desfecho->resultado();
            }
            emCurso = desfecho = std::make_shared<Desfecho>();
        }
        return executa(
            *desfecho,
            [&] {
                try {
                    return renova(prazo);
                } catch (const Portal::ExcecaoPortalDemorado&) {
                    desfecho->doChamador = true;
                    throw;
                } catch (const Plugin::ExcecaoOperacaoCancelada&) {
                    desfecho->doChamador = tarefa != nullptr && tarefa->isCancelled();
                    throw;
                }
            },
            [&] { r.emCurso.erase(usuario); });
    }
}

// Joins the grants' threads that ended (with the lock held: an ended grant's thread only
// returns).
void juntaTerminadas(Renovacoes& r)
{
    for (auto it = r.threads.begin(); it != r.threads.end();) {
        if ((*it)->terminada) {
            (*it)->thread.join();
            it = r.threads.erase(it);
        } else {
            ++it;
        }
    }
}

// The lock of the account's turn, one object per account for every thread of the process; never
// destroyed: a grant's thread may hold one while the process ends.
Platform::NamedLock& travaDaVez(const std::string& usuario)
{
    static std::mutex* const m = new std::mutex;
    static auto* const travas = new std::map<std::string, Platform::NamedLock*>;
    std::lock_guard<std::mutex> l(*m);
    Platform::NamedLock*& trava = (*travas)[usuario];
    if (trava == nullptr)
        trava = Platform::NamedLock::openForProcess(OperacoesWebService::nomeDaVezDeRenovar(usuario)).release();
    return *trava;
}

// The token the store refused that this process keeps in its stead, if any.
std::optional<Renovacoes::NaoGravado> guardadoNoProcesso(const std::string& usuario)
{
    Renovacoes& r = renovacoes();
    std::lock_guard<std::mutex> l(r.m);
    const auto it = r.naoGravados.find(usuario);
    if (it == r.naoGravados.end())
        return std::nullopt;
    return it->second;
}

// Keeps in the process a token the store refused, with the refresh token the store still holds
// in its place; nullopt: the store holds the last one.
void guardaNoProcesso(const std::string& usuario, std::optional<Renovacoes::NaoGravado> guardado)
{
    Renovacoes& r = renovacoes();
    std::lock_guard<std::mutex> l(r.m);
    if (guardado)
        r.naoGravados.insert_or_assign(usuario, *std::move(guardado));
    else
        r.naoGravados.erase(usuario);
    r.haNaoGravados = !r.naoGravados.empty();
}

// What a renewal presents, read with the account's turn held: what the store holds, or the
// token this process kept that the store refused, written now where the store still holds the
// refresh token that one replaced (a login stored since, by a login of the user, stands).
// `noBanco` gets the refresh token the store holds then.
AutenticacaoQOrCloud tokenArmazenadoNaVez(const std::string& usuario, std::string& noBanco)
{
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    AutenticacaoQOrCloud armazenado = conf.tokenUsuario(usuario);
    noBanco = armazenado.getRefreshToken();
    const std::optional<Renovacoes::NaoGravado> guardado = guardadoNoProcesso(usuario);
    if (!guardado)
        return armazenado;
    if (guardado->substituido != noBanco) {
        guardaNoProcesso(usuario, std::nullopt);
        return armazenado;
    }
    try {
        conf.alteraTokenUsuario(usuario, guardado->token);
    } catch (const std::exception& e) {
        poco_error(logger("tokenUsuario"), "Token do portal ainda não gravado. user=" + usuario + ": " + e.what());
        return guardado->token;
    }
    noBanco = guardado->token.getRefreshToken();
    guardaNoProcesso(usuario, std::nullopt);
    return guardado->token;
}

// The token this process kept that the store has not taken, written when the account's turn
// is free now; the kept token when the store still refuses it (it serves in its stead
// meanwhile), else nullopt: the store holds the account's last login, or a renewal holds the
// turn and will store its own (whoever renews next waits for it and reads the store anew).
std::optional<AutenticacaoQOrCloud> naoGravado(const std::string& usuario)
{
    if (!guardadoNoProcesso(usuario))
        return std::nullopt;
    std::unique_lock<Platform::NamedLock> vez(travaDaVez(usuario), std::try_to_lock);
    if (!vez.owns_lock())
        return std::nullopt;
    try {
        std::string noBanco;
        tokenArmazenadoNaVez(usuario, noBanco);
    } catch (const std::exception& e) {
        poco_error(logger("tokenUsuario"), "Token do portal ainda não gravado. user=" + usuario + ": " + e.what());
    }
    if (std::optional<Renovacoes::NaoGravado> guardado = guardadoNoProcesso(usuario))
        return guardado->token;
    return std::nullopt;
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
// answer. Each account takes turns of its own. Waiting for the turn ends with the process (no
// grant was sent yet) or at the grant's own limit.
std::unique_lock<Platform::NamedLock> vezDeRenovar(const std::string& usuario)
{
    return travaAte(travaDaVez(usuario), std::chrono::steady_clock::now() + OperacoesWebService::limiteDaRenovacao());
}

// A grant's answer, and whether the store took it.
struct Concessao {
    AutenticacaoQOrCloud token;
    bool gravado = false;
    // The refresh token the store holds in its place when it did not take it.
    std::string noBanco;
    // The refresh token the grant presented.
    std::string apresentado;
    // The seconds the access token lives, as the portal said.
    std::int64_t validade = 0;
};

// Whether the store holds another login of the account than the one a grant replaced (a login
// of the user stored since, or the account removed): a refused answer is then written no more.
bool outroLoginGravado(const std::string& usuario, const std::string& substituido)
{
    try {
        return VudIvaConf::getInstance(false).tokenUsuario(usuario).getRefreshToken() != substituido;
    } catch (const Conf::ExcecaoTokenDeUsuarioNaoDisponivel&) {
        return true;
    } catch (const std::exception&) {
        // The store refuses the read as well: the answer is still the account's last.
        return false;
    }
}

// Writes a grant's answer with the account's turn held, trying a store that refuses it again
// until it takes it, the limit passes, this process ends, or (`ateOutroLogin`) the store holds
// another login than the one the answer replaces (`noBanco`). `recusada` is told at the first
// refusal. Whether the store took it.
bool gravaNaVez(const std::string& usuario, const AutenticacaoQOrCloud& token, const std::string& noBanco,
                std::optional<std::chrono::steady_clock::time_point> limite, bool ateOutroLogin,
                const std::function<void()>& recusada)
{
    using Relogio = std::chrono::steady_clock;
    Renovacoes& r = renovacoes();
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    // Tries grow apart up to a few seconds; a refusal is logged at first and then once a minute.
    std::chrono::milliseconds pausa(500);
    std::optional<Relogio::time_point> registrado;
    for (bool primeira = true;; primeira = false) {
        try {
            conf.alteraTokenUsuario(usuario, token);
            if (!primeira) {
                poco_information(logger("tokenUsuario"), "Token do portal renovado gravado. user=" + usuario);
            }
            return true;
        } catch (const std::exception& e) {
            if (!registrado || Relogio::now() - *registrado >= std::chrono::minutes(1)) {
                registrado = Relogio::now();
                poco_error(logger("tokenUsuario"), "Token do portal renovado e ainda não gravado. user=" + usuario
                                                       + ": " + e.what());
            }
        }
        if (primeira) {
            recusada();
        } else if (ateOutroLogin && outroLoginGravado(usuario, noBanco)) {
            poco_warning(logger("tokenUsuario"),
                         "Outro login da conta gravado; o token renovado não é mais gravado. user=" + usuario);
            return false;
        }
        std::unique_lock<std::mutex> l(r.m);
        if (r.interrompidas || (limite && Relogio::now() >= *limite))
            return false;
        r.cv.wait_for(l, pausa, [&r] { return r.interrompidas; });
        pausa = std::min<std::chrono::milliseconds>(pausa * 2, std::chrono::seconds(5));
    }
}

// The account's refresh grant with its turn held from the reading of the stored token to the
// storing of the answer, so that no process presents the refresh token the portal spent. A
// busy or full store is tried again: on a host's thread (`ateGravar` false) for as long as the
// renewal's limit allows, unless this process ends (then the caller keeps the answer); in the
// renewal's own process for as long as the answer is the account's login, until a newer login
// is stored or the refresh token's own life ends. `apresenta` is told what the grant presents
// before it is sent (what it throws ends the grant unsent), `recebida` that the portal answered,
// `respondida` the answer the store refused at the first try, before it is tried again.
Concessao concedeNaVez(const std::string& usuario, bool ateGravar,
                       const std::function<void(const std::string&)>& apresenta,
                       const std::function<void(const Concessao&)>& respondida,
                       const std::function<void()>& recebida = {})
{
    using Relogio = std::chrono::steady_clock;
    std::unique_lock<Platform::NamedLock> vez = vezDeRenovar(usuario);
    Concessao c{AutenticacaoQOrCloud(std::string()), false, {}, {}, 0};
    // What the store holds now: another process may have renewed meanwhile.
    c.apresentado = tokenArmazenadoNaVez(usuario, c.noBanco).getRefreshToken();
    apresenta(c.apresentado);
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    Portal::OAuthAutenticacao resposta = conf.getPortalWs(false)->renovaAccessToken(c.apresentado);
    if (recebida)
        recebida();
    c.token = OperacoesWebService::convertAuthQOrCloud(resposta);
    c.validade = resposta.expiresIn;
    API::Credenciais::apagaSegredo(resposta.accessToken);
    API::Credenciais::apagaSegredo(resposta.refreshToken);
    std::optional<Relogio::time_point> limite;
    if (!ateGravar)
        limite = Relogio::now() + OperacoesWebService::limiteDaRenovacao();
    else if (resposta.refreshExpiresIn > 0)
        limite = Relogio::now() + std::chrono::seconds(resposta.refreshExpiresIn);
    c.gravado = gravaNaVez(usuario, c.token, c.noBanco, limite, ateGravar, [&] { respondida(c); });
    return c;
}

// The grant in this process's own thread, where its own process cannot be started: the answer
// goes to the store and the cache; one the store refuses at the first try serves the waiters at
// once (`servida`) and is kept in the process until the store takes it, written again later if
// the store still refuses it at the renewal's limit.
AutenticacaoQOrCloud concedeNesteProcesso(const std::string& usuario, const std::shared_ptr<Troca>& troca,
                                          const std::function<void(const AutenticacaoQOrCloud&)>& servida)
{
    Renovacoes& r = renovacoes();
    Concessao c = concedeNaVez(
        usuario, false,
        [&](const std::string& apresentado) {
            std::lock_guard<std::mutex> l(r.m);
            troca->apresentado = apresentado;
        },
        [&](const Concessao& respondida) {
            OperacoesWebService::atualizarTokenCache(usuario, respondida.token);
            guardaNoProcesso(usuario, Renovacoes::NaoGravado{respondida.token, respondida.noBanco});
            servida(respondida.token);
        });
    OperacoesWebService::atualizarTokenCache(usuario, c.token);
    if (c.gravado) {
        std::lock_guard<std::mutex> l(r.m);
        const auto it = r.naoGravados.find(usuario);
        if (it != r.naoGravados.end() && it->second.token.getRefreshToken() == c.token.getRefreshToken())
            r.naoGravados.erase(it);
        r.haNaoGravados = !r.naoGravados.empty();
    } else {
        poco_error(logger("tokenUsuario"), "Token do portal renovado e não gravado; mantido no processo para nova "
                                            "tentativa. user=" + usuario);
    }
    return c.token;
}

// The grant sent by a process of its own (portalrenew, renovaNoProcessoProprio), started
// detached: its answer is stored whatever becomes of this process, which only waits for the word
// and stops waiting when it ends. nullopt when that process cannot be started here (a sandbox,
// no such program installed) or does not speak for a renewal: the grant is then this thread's.
std::optional<AutenticacaoQOrCloud> pelaCorretora(const std::string& usuario)
{
    Poco::Logger& log = logger("tokenUsuario");
    std::unique_ptr<Platform::DetachedOutput> saida;
    try {
        saida = Platform::ProcessRunner::system()->startDetachedWithOutput(Plugin::getRenewalAppPath(), {usuario});
    } catch (const std::exception& e) {
        poco_warning(log, std::string("Processo da renovação não iniciado; renovando neste processo: ") + e.what());
        return std::nullopt;
    }
    poco_information(log, "Renovação do token do portal no processo " + std::to_string(saida->pid()) + ". user="
                              + usuario);
    // The request this process makes with the renewed token is readied while that process starts.
    VudIvaConf::preparaTransporte();
    Renovacoes& r = renovacoes();
    // Its word comes once it had its turn and the portal's answer, even while the store still
    // refuses it; a process silent past that ends itself, or is ended here, so that it holds the
    // account's turn no longer.
    const auto limite = std::chrono::steady_clock::now() + OperacoesWebService::limiteDaPalavra()
                        + std::chrono::seconds(5);
    bool iniciada = false;
    std::string linha;
    for (;;) {
        {
            std::lock_guard<std::mutex> l(r.m);
            if (r.interrompidas)
                throw Plugin::ExcecaoOperacaoCancelada();
        }
        if (std::chrono::steady_clock::now() >= limite) {
            poco_error(log, "Processo da renovação sem resposta no prazo; encerrado. user=" + usuario);
            saida->terminate();
            throw Portal::ExcecaoPortalDemorado();
        }
        switch (saida->readLine(linha, kFatiaDeEspera)) {
        case Platform::DetachedOutput::Read::Pending:
            continue;
        case Platform::DetachedOutput::Read::Closed:
            if (!iniciada) {
                poco_warning(log, "Processo da renovação terminou sem resposta; renovando neste processo. user="
                                      + usuario);
                return std::nullopt;
            }
            // It ended before its word, maybe after the portal spent the stored token: the next
            // renewal reads the store anew, and asks the user if that token was spent.
            poco_error(log, "Processo da renovação terminou sem o desfecho. user=" + usuario);
            throw Portal::ExcecaoPortalDemorado();
        case Platform::DetachedOutput::Read::Line:
            if (linha == "inicio") {
                iniciada = true;
                continue;
            }
            return desfechoDaCorretora(usuario, linha);
        }
    }
}

// The grant's thread: by the renewal's own process where it can be started, else here.
void troca(const std::string& usuario, const std::shared_ptr<Troca>& troca)
{
    Renovacoes& r = renovacoes();
    const auto tira = [&] {
        const auto it = r.trocas.find(usuario);
        if (it != r.trocas.end() && it->second == troca)
            r.trocas.erase(it);
    };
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
                // A token the store has not taken yet is written first, with the account's turn:
                // one that lives only here is presented by this process.
                if (guardadoNoProcesso(usuario)) {
                    std::unique_lock<Platform::NamedLock> vez = vezDeRenovar(usuario);
                    std::string noBanco;
                    tokenArmazenadoNaVez(usuario, noBanco);
                }
                if (!guardadoNoProcesso(usuario)) {
                    if (std::optional<AutenticacaoQOrCloud> renovado = pelaCorretora(usuario))
                        return *std::move(renovado);
                }
                return concedeNesteProcesso(usuario, troca, [&](const AutenticacaoQOrCloud& token) {
                    {
                        std::lock_guard<std::mutex> l(r.m);
                        troca->antecipada = true;
                    }
                    conclui(troca->desfecho, tira, token, nullptr, nullptr);
                });
            },
            tira);
    } catch (...) {
        // Its waiters have it.
    }
    {
        std::lock_guard<std::mutex> l(r.m);
        troca->terminada = true;
    }
    r.cv.notify_all();
}

// The answer to the grant of the account's refresh token: the grant in flight when there is one
// (token then names the refresh token it presents), else one sent now. The caller waits until
// its deadline; the grant goes on without it. A grant the caller did not send that ended
// without the portal's word (a time-out, a dropped connection) is followed by one of its own.
AutenticacaoQOrCloud trocaNoPortal(const std::string& usuario, AutenticacaoQOrCloud& token, Poco::Task* tarefa,
                                   std::chrono::steady_clock::time_point prazo)
{
    Renovacoes& r = renovacoes();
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
        // A grant's thread returns once it concluded, unless its answer served before the
        // store took it: it is joined here, not left to the process's end.
        r.cv.wait(l, [&] { return emCurso->terminada || emCurso->antecipada; });
        juntaTerminadas(r);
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

// A word of the renewal's own process is one line: "inicio" once it runs, then "renovado" once
// the portal answered, before the answer is stored, with the seconds the access token lives,
// the access token, the refresh token and the refresh token the store holds until the answer
// is stored; or "falha", the class of the exception that ended it, a tab and its message. The
// tokens go only through the pipe between the two processes.
std::string palavraDeFalha(const std::string& classe, std::string mensagem)
{
    for (char& c : mensagem)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return "falha " + classe + "\t" + mensagem;
}

// The exception a renewal's own process ended with, thrown here as that process threw it: a
// portal's refusal is still a refusal (the user is asked to log in), a time-out a time-out.
[[noreturn]] void lancaFalha(const std::string& classe, const std::string& mensagem)
{
#define QOR_LANCA_PORTAL(CLS, BASE, NAME)                                                        \
    if (classe == "Qor::Portal::" #CLS)                                                          \
        throw Portal::CLS(mensagem);
    QOR_PORTAL_EXCEPTIONS(QOR_LANCA_PORTAL)
    QOR_PORTAL_SLOW_EXCEPTIONS(QOR_LANCA_PORTAL)
#undef QOR_LANCA_PORTAL
#define QOR_LANCA_WEB(CLS, BASE, NAME)                                                           \
    if (classe == "Qor::KMS::Web::" #CLS)                                                        \
        throw Web::CLS(mensagem, std::string());
    QOR_KMS_WEB_EXCEPTIONS(QOR_LANCA_WEB)
#undef QOR_LANCA_WEB
    if (classe == "Qor::KMS::Plugin::ExcecaoOperacaoCancelada")
        throw Plugin::ExcecaoOperacaoCancelada();
    throw ExcecaoSistema(mensagem.empty() ? classe : mensagem);
}

std::string palavraRenovado(std::int64_t validade, const AutenticacaoQOrCloud& token, const std::string& noBanco)
{
    return "renovado " + std::to_string(std::max<std::int64_t>(0, validade)) + " " + token.getAccessToken() + " "
           + token.getRefreshToken() + " " + noBanco;
}

// The token of a "renovado" word (whole line) and the refresh token it replaces; throws
// ExcecaoSistema for any other line.
Renovacoes::NaoGravado leRenovado(const std::string& linha)
{
    const std::size_t espaco = linha.find(' ');
    const std::string palavra = linha.substr(0, espaco);
    std::string resto = espaco == std::string::npos ? std::string() : linha.substr(espaco + 1);
    // Fields apart by blanks, each wiped with the line.
    std::string campos[4];
    struct Apagados {
        std::string (&textos)[4];
        ~Apagados()
        {
            for (std::string& t : textos)
                API::Credenciais::apagaSegredo(t);
        }
    } apagados{campos};
    std::size_t inicio = 0;
    for (std::string& campo : campos) {
        if (inicio >= resto.size())
            break;
        const std::size_t fim = std::min(resto.find(' ', inicio), resto.size());
        campo.assign(resto, inicio, fim - inicio);
        inicio = fim + 1;
    }
    API::Credenciais::apagaSegredo(resto);
    const std::string& acesso = campos[1];
    const std::string& refresh = campos[2];
    const std::string& noBanco = campos[3];
    std::int64_t validade = 0;
    try {
        validade = std::stoll(campos[0]);
    } catch (const std::exception&) {
        validade = -1;
    }
    if (palavra != "renovado" || validade < 0 || acesso.empty() || refresh.empty() || noBanco.empty())
        throw ExcecaoSistema("Resposta inválida do processo da renovação do token do portal.");
    return Renovacoes::NaoGravado{AutenticacaoQOrCloud(acesso, refresh, validade), noBanco};
}

AutenticacaoQOrCloud desfechoDaCorretora(const std::string& usuario, std::string& linha)
{
    struct Apagada {
        std::string& texto;
        ~Apagada() { API::Credenciais::apagaSegredo(texto); }
    } apagada{linha};
    const std::size_t espaco = linha.find(' ');
    if (linha.substr(0, espaco) == "falha") {
        const std::string resto = espaco == std::string::npos ? std::string() : linha.substr(espaco + 1);
        const std::size_t tab = resto.find('\t');
        lancaFalha(resto.substr(0, tab), tab == std::string::npos ? std::string() : resto.substr(tab + 1));
    }
    Renovacoes::NaoGravado renovado = leRenovado(linha);
    OperacoesWebService::atualizarTokenCache(usuario, renovado.token);
    // Until the store shows it (that process stores it with the account's turn held), this
    // process keeps it too: written in its place should that process end before it could.
    guardaNoProcesso(usuario, renovado);
    return renovado.token;
}

// Hands the token this process kept, which the store still refuses, to a renewal's own process
// before this one ends: it writes it with the account's turn as its own answer, for as long as
// the store holds the refresh token it replaces. The token goes only through that process's
// standard input. False where that process cannot be started.
bool entregaAoProcessoProprio(const std::string& usuario, const Renovacoes::NaoGravado& guardado)
{
    std::string entrada = palavraRenovado(0, guardado.token, guardado.substituido) + "\n";
    struct Apagada {
        std::string& texto;
        ~Apagada() { API::Credenciais::apagaSegredo(texto); }
    } apagada{entrada};
    try {
        const std::unique_ptr<Platform::DetachedOutput> saida = Platform::ProcessRunner::system()->startDetachedWithOutput(
            Plugin::getRenewalAppPath(), {usuario}, entrada);
        poco_information(logger("tokenUsuario"), "Token do portal não gravado entregue ao processo "
                                                     + std::to_string(saida->pid()) + ". user=" + usuario);
        return true;
    } catch (const std::exception& e) {
        poco_error(logger("tokenUsuario"),
                   std::string("Token do portal não gravado e não entregue: ") + e.what() + " user=" + usuario);
        return false;
    }
}

// The work of a renewal's own process handed a token (entregaAoProcessoProprio): with the
// account's turn, the token is written for as long as the store holds the refresh token it
// replaces. Its exit code.
int gravaOEntregue(const std::string& usuario, std::string& linha)
{
    Poco::Logger& log = logger("tokenUsuario");
    std::optional<Renovacoes::NaoGravado> entregue;
    try {
        entregue = leRenovado(linha);
    } catch (const std::exception& e) {
        poco_error(log, std::string("Token entregue ilegível: ") + e.what() + " user=" + usuario);
    }
    API::Credenciais::apagaSegredo(linha);
    if (!entregue)
        return 1;
    for (;;) {
        if (outroLoginGravado(usuario, entregue->substituido)) {
            poco_information(log, "Token entregue já substituído no banco. user=" + usuario);
            return 0;
        }
        try {
            const std::unique_lock<Platform::NamedLock> vez = vezDeRenovar(usuario);
            if (outroLoginGravado(usuario, entregue->substituido))
                return 0;
            return gravaNaVez(usuario, entregue->token, entregue->substituido, std::nullopt, true, [] {}) ? 0 : 2;
        } catch (const Portal::ExcecaoPortalDemorado&) {
            // Another renewal holds the turn past the limit: it is awaited again.
        }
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
        token = std::make_shared<const AutenticacaoQOrCloud>(desfechoDaRenovacao(
            usuario, tarefa, [&](std::chrono::steady_clock::time_point prazo) {
                return renovaTokenUsuario(usuario, tarefa, prazo);
            }));
    }

    if (token->getAccessToken().empty()) {
        poco_warning(log, "Token do portal com access_token vazio apos fluxo de obtencao/renovacao - "
                          "abortando (ExcecaoOperacaoCancelada). user=" + usuario);
        throw Plugin::ExcecaoOperacaoCancelada();
    }
    return *token;
}

AutenticacaoQOrCloud OperacoesWebService::renovaTokenUsuario(const std::string& usuario, Poco::Task* tarefa,
                                                             std::optional<std::chrono::steady_clock::time_point> prazo)
{
    Poco::Logger& log = logger("tokenUsuario");
    if (!prazo)
        prazo = prazoDoChamador();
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
        // The user's time is not the portal's: the renewal with the new login waits anew.
        PrazoDaChamada::recomeca();
        prazo = prazoDoChamador();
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
        terminadas = r.cv.wait_for(l, limite, [&r] {
            return r.emCurso.empty() && r.trocas.empty()
                   && std::all_of(r.threads.begin(), r.threads.end(), [](const auto& t) { return t->terminada; });
        });
        juntaTerminadas(r);
        for (const auto& [usuario, guardado] : r.naoGravados)
            naoGravados.push_back(usuario);
    }
    for (const std::string& usuario : naoGravados) {
        naoGravado(usuario);
        // What the store still refuses outlives this process in a renewal's own.
        if (const std::optional<Renovacoes::NaoGravado> guardado = guardadoNoProcesso(usuario))
            entregaAoProcessoProprio(usuario, *guardado);
    }
    return terminadas;
}

int OperacoesWebService::renovaNoProcessoProprio(const std::string& usuario)
{
    // Its starter may end at any moment: the grant and the storing of its answer go on.
    Platform::StandardStreams::ignoreBrokenPipe();
    std::unique_ptr<Platform::AnswerPipe> resposta;
    try {
        resposta = Platform::AnswerPipe::takeStandardOutput();
    } catch (const Platform::PlatformError&) {
        return 1;
    }
    const auto diz = [&resposta](std::string linha) {
        try {
            resposta->write(linha + "\n");
        } catch (const Platform::PlatformError&) {
            // Nobody waits any more; the store has the answer.
        }
        API::Credenciais::apagaSegredo(linha);
    };
    // A token handed by a process that ended before the store took it comes on standard input
    // (else /dev/null).
    std::string entregue;
    std::getline(std::cin, entregue);
    if (!entregue.empty()) {
        const int saida = gravaOEntregue(usuario, entregue);
        try {
            resposta->close();
            Conf::liberaSessaoDaThread();
        } catch (...) {
        }
        return saida;
    }
    diz("inicio");
    Poco::Logger& log = logger("tokenUsuario");
    // Until it has the portal's answer, the process ends itself at the bound its starter waits
    // for its word (a store or a peer that hangs it): the account's turn is free again. With the
    // answer it lives until the answer is stored.
    struct Vigia {
        std::mutex m;
        std::condition_variable cv;
        bool respondida = false;
        std::thread thread;
        void responde()
        {
            {
                std::lock_guard<std::mutex> l(m);
                respondida = true;
            }
            cv.notify_all();
        }
        ~Vigia()
        {
            responde();
            if (thread.joinable())
                thread.join();
        }
    } vigia;
    const auto ateAPalavra = std::chrono::steady_clock::now() + limiteDaPalavra();
    vigia.thread = std::thread([&vigia, &log, ateAPalavra, usuario] {
        std::unique_lock<std::mutex> l(vigia.m);
        if (vigia.cv.wait_until(l, ateAPalavra, [&vigia] { return vigia.respondida; }))
            return;
        poco_error(log, "Renovação do token do portal sem resposta no prazo; o processo encerra. user=" + usuario);
        std::_Exit(3);
    });
    poco_information(log, "[Cloud] op=request_start endpoint=PortalWS::renovaAccessToken processo_proprio=1 user="
                              + usuario);
    std::string linha;
    int saida = 0;
    try {
        bool dito = false;
        const auto dizRenovado = [&](const Concessao& c) {
            diz(palavraRenovado(c.validade, c.token, c.noBanco));
            dito = true;
        };
        // A grant is sent only while its whole limit fits before that bound (a late turn, a slow
        // store read): cut off at the portal, it would spend the refresh token for nobody.
        const auto cabeNoPrazo = [ateAPalavra](const std::string&) {
            if (std::chrono::steady_clock::now() + limiteDaRenovacao() > ateAPalavra)
                throw Portal::ExcecaoPortalDemorado();
        };
        const Concessao c = concedeNaVez(usuario, true, cabeNoPrazo, dizRenovado, [&vigia] { vigia.responde(); });
        if (!dito)
            dizRenovado(c);
        if (!c.gravado) {
            poco_error(log, "Token do portal renovado e não gravado; mantido por quem o pediu. user=" + usuario);
            saida = 2;
        }
    } catch (const Qor::Exception& e) {
        poco_error(log, "Renovação do token do portal: " + e.fullText() + " user=" + usuario);
        linha = palavraDeFalha(e.className(), e.message());
        saida = 1;
    } catch (const Poco::Exception& e) {
        poco_error(log, "Renovação do token do portal: " + e.displayText() + " user=" + usuario);
        linha = palavraDeFalha(std::string(), e.displayText());
        saida = 1;
    } catch (const std::exception& e) {
        poco_error(log, std::string("Renovação do token do portal: ") + e.what() + " user=" + usuario);
        linha = palavraDeFalha(std::string(), e.what());
        saida = 1;
    }
    if (!linha.empty())
        diz(std::move(linha));
    try {
        resposta->close();
    } catch (const Platform::PlatformError&) {
    }
    try {
        Conf::liberaSessaoDaThread();
    } catch (...) {
    }
    return saida;
}

std::string OperacoesWebService::nomeDaVezDeRenovar(const std::string& usuario)
{
    // A digest of the name: whatever an account is called, the lock's name is letters and digits.
    Poco::SHA2Engine resumo(Poco::SHA2Engine::SHA_256);
    resumo.update(usuario);
    return "kms_renovacao_" + Poco::DigestEngine::digestToHex(resumo.digest()).substr(0, 32);
}

std::chrono::milliseconds OperacoesWebService::limiteDaPalavra()
{
    // The wait for the account's turn, then the grant at the portal.
    return 2 * limiteDaRenovacao();
}

std::chrono::milliseconds OperacoesWebService::limiteDaRenovacao()
{
    {
        Renovacoes& r = renovacoes();
        std::lock_guard<std::mutex> l(r.m);
        if (r.limite)
            return *r.limite;
    }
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

void OperacoesWebService::defineLimiteDaRenovacao(std::optional<std::chrono::milliseconds> limite)
{
    Renovacoes& r = renovacoes();
    std::lock_guard<std::mutex> l(r.m);
    r.limite = limite;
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
