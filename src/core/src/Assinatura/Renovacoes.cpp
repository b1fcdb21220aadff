// The renewals of the accounts' portal tokens in this process: one per account at a time, its
// waiters, its grant at the portal with the account's turn, and the end of the process.

#include "Renovacoes.h"

#include <Qor/KMS/OperacoesWebService.h>

#include "OperacoesWebServiceInterno.h"
#include "PrazoDaChamada.h"

#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/SessaoDaThread.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/Portal/ClientePortal.h>
#include <Qor/Portal/Excecoes.h>
#include <Qor/Portal/OAuthAutenticacao.h>
#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/Threads.h>

#include <Poco/SHA2Engine.h>
#include <Poco/Task.h>

#include <algorithm>

namespace Qor::KMS::interno {

using Conf::VudIvaConf;

namespace {

// Never destroyed: a grant's thread may still be at the portal when the process ends.
Platform::ProcessRecord<Renovacoes> g_renovacoes;

// The account's turns, one lock object per account for every thread of the process.
struct TravasDaVez {
    std::mutex m;
    std::map<std::string, Platform::NamedLock*> travas;
};
Platform::ProcessRecord<TravasDaVez> g_travasDaVez;

// A child forked while threads of its parent renewed, waited for a renewal or held an account's
// turn has none of those threads: it starts with no renewal in flight and none waited for, so
// that its calls renew on their own, in turn with the parent's grant, within their deadlines.
// It keeps the settings; what the parent keeps unstored is the parent's to write.
void renovacoesNoFilho()
{
    auto* nova = new Renovacoes;
    if (const Renovacoes* herdada = g_renovacoes.made()) {
        nova->interrompidas = herdada->interrompidas;
        nova->espera = herdada->espera;
        nova->limite = herdada->limite;
    }
    g_renovacoes.forgetInChild(nova);
    g_travasDaVez.forgetInChild();
}

const bool g_renovacoesNoFork = (Platform::ForkHandlers::add(nullptr, nullptr, &renovacoesNoFilho), true);

} // namespace

Renovacoes& renovacoes()
{
    return g_renovacoes.get();
}

namespace {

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
    TravasDaVez& t = g_travasDaVez.get();
    std::lock_guard<std::mutex> l(t.m);
    Platform::NamedLock*& trava = t.travas[usuario];
    if (trava == nullptr)
        trava = Platform::NamedLock::openForProcess(OperacoesWebService::nomeDaVezDeRenovar(usuario)).release();
    return *trava;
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
                    if (std::optional<AutenticacaoQOrCloud> renovado = pelaCorretora(usuario, troca->limiteDaPalavra))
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

} // namespace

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
    const auto prazo = PrazoDaChamada::atual();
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
        poco_error(logger("tokenUsuario"), "Token do portal ainda não gravado. user=" + contaNoLog(usuario) + ": "
                                           + e.what());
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
    const std::optional<Renovacoes::NaoGravado> antes = guardadoNoProcesso(usuario);
    if (!antes)
        return std::nullopt;
    // A login stored since the one the kept token replaces (most often that very token, stored by
    // the renewal's own process) is read without the turn: the store never goes back to a refresh
    // token the portal spent. So the turn's lock, and the descriptors it holds, is taken only for
    // a write.
    try {
        if (VudIvaConf::getInstance(false).tokenUsuario(usuario).getRefreshToken() != antes->substituido) {
            Renovacoes& r = renovacoes();
            std::lock_guard<std::mutex> l(r.m);
            const auto it = r.naoGravados.find(usuario);
            if (it != r.naoGravados.end() && it->second.substituido == antes->substituido)
                r.naoGravados.erase(it);
            r.haNaoGravados = !r.naoGravados.empty();
            return std::nullopt;
        }
    } catch (const std::exception&) {
        // Read again with the turn.
    }
    std::unique_lock<Platform::NamedLock> vez;
    try {
        vez = std::unique_lock<Platform::NamedLock>(travaDaVez(usuario), std::try_to_lock);
    } catch (const std::exception& e) {
        // As a store that refuses it (a host short of descriptors): the kept token serves meanwhile.
        poco_error(logger("tokenUsuario"), "Token do portal ainda não gravado; a vez da conta não foi tomada. user="
                                           + contaNoLog(usuario) + ": " + e.what());
        if (std::optional<Renovacoes::NaoGravado> guardado = guardadoNoProcesso(usuario))
            return guardado->token;
        return std::nullopt;
    }
    if (!vez.owns_lock())
        return std::nullopt;
    try {
        std::string noBanco;
        tokenArmazenadoNaVez(usuario, noBanco);
    } catch (const std::exception& e) {
        poco_error(logger("tokenUsuario"), "Token do portal ainda não gravado. user=" + contaNoLog(usuario) + ": "
                                           + e.what());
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
                poco_information(logger("tokenUsuario"), "Token do portal renovado gravado. user="
                                                         + contaNoLog(usuario));
            }
            return true;
        } catch (const std::exception& e) {
            if (!registrado || Relogio::now() - *registrado >= std::chrono::minutes(1)) {
                registrado = Relogio::now();
                poco_error(logger("tokenUsuario"), "Token do portal renovado e ainda não gravado. user="
                                                   + contaNoLog(usuario) + ": " + e.what());
            }
        }
        if (primeira) {
            recusada();
        } else if (ateOutroLogin && outroLoginGravado(usuario, noBanco)) {
            poco_warning(logger("tokenUsuario"),
                         "Outro login da conta gravado; o token renovado não é mais gravado. user="
                         + contaNoLog(usuario));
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
                       const std::function<void()>& recebida)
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

// The answer to the grant of the account's refresh token: the grant in flight when there is one
// (token then names the refresh token it presents), else one sent now. The caller waits until
// its deadline; the grant goes on without it. A grant the caller did not send that ended
// without the portal's word (a time-out, a dropped connection) is followed by one of its own.
AutenticacaoQOrCloud trocaNoPortal(const std::string& usuario, AutenticacaoQOrCloud& token, Poco::Task* tarefa,
                                   std::chrono::steady_clock::time_point prazo)
{
    Renovacoes& r = renovacoes();
    // Read here, outside the renewals' mutex: limiteDaRenovacao takes it.
    const std::chrono::milliseconds limiteDaPalavra = OperacoesWebService::limiteDaPalavra();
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
                             "Renovação do token do portal já enviada; aguardando sua resposta. user="
                             + contaNoLog(usuario));
        } else {
            juntaTerminadas(r);
            daConta = emCurso = std::make_shared<Troca>();
            propria = true;
            emCurso->apresentado = token.getRefreshToken();
            emCurso->limiteDaPalavra = limiteDaPalavra;
            poco_information(logger("tokenUsuario"),
                             "[Cloud] op=request_start endpoint=PortalWS::renovaAccessToken user="
                             + contaNoLog(usuario));
            try {
                emCurso->thread = Platform::startThread(troca, usuario, emCurso);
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

} // namespace Qor::KMS::interno

namespace Qor::KMS {

using namespace interno;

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
    // The signature's and the renewal's turns end with the renewals.
    Platform::NamedLock::interruptWaits(interrompidas);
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

} // namespace Qor::KMS
