#pragma once

// The renewals of the accounts' portal tokens in this process: their shared state, the outcome
// their waiters take, the account's turn among the user's processes and the grant made with it,
// which both roads of a renewal share (its own process, and this process's thread where that
// cannot start). Not installed, not exported.

#include <Qor/Exception.h>
#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/Platform/NamedLock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Poco {
class Task;
}

namespace Qor::KMS::interno {

using API::AutenticacaoQOrCloud;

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
    // How long the renewal's own process may take to tell its word, read by the thread that
    // started the grant: the grant's thread opens no session of the store before that process
    // starts (a host short of descriptors).
    std::chrono::milliseconds limiteDaPalavra{0};
    std::thread thread;
    // Its thread has nothing left to do but return: its answer may have served its waiters
    // before it was stored.
    bool terminada = false;
    // Its answer served before it was stored.
    bool antecipada = false;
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
    // The renewal's limit set for this process (tests), in place of the portal's.
    std::optional<std::chrono::milliseconds> limite;
};

// Never destroyed: a grant's thread may still be at the portal when the process ends.
Renovacoes& renovacoes();

// How often a thread waiting for a renewal looks whether it should stop waiting.
inline constexpr std::chrono::milliseconds kFatiaDeEspera(100);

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

// The end of the account's renewal: this thread's (`renova`) or the one in flight.
AutenticacaoQOrCloud
desfechoDaRenovacao(const std::string& usuario, Poco::Task* tarefa,
                    const std::function<AutenticacaoQOrCloud(std::chrono::steady_clock::time_point)>& renova);

// The answer to the grant of the account's refresh token, in flight or sent now.
AutenticacaoQOrCloud trocaNoPortal(const std::string& usuario, AutenticacaoQOrCloud& token, Poco::Task* tarefa,
                                   std::chrono::steady_clock::time_point prazo);

// The token this process kept that the store refused, and its writing.
std::optional<Renovacoes::NaoGravado> guardadoNoProcesso(const std::string& usuario);
void guardaNoProcesso(const std::string& usuario, std::optional<Renovacoes::NaoGravado> guardado);
std::optional<AutenticacaoQOrCloud> naoGravado(const std::string& usuario);

// What a renewal presents.
AutenticacaoQOrCloud tokenArmazenado(const std::string& usuario);
AutenticacaoQOrCloud tokenArmazenadoNaVez(const std::string& usuario, std::string& noBanco);

// The account's turn, the grant made with it and the storing of its answer.
std::unique_lock<Platform::NamedLock> vezDeRenovar(const std::string& usuario);
bool outroLoginGravado(const std::string& usuario, const std::string& substituido);
bool gravaNaVez(const std::string& usuario, const AutenticacaoQOrCloud& token, const std::string& noBanco,
                std::optional<std::chrono::steady_clock::time_point> limite, bool ateOutroLogin,
                const std::function<void()>& recusada);
Concessao concedeNaVez(const std::string& usuario, bool ateGravar,
                       const std::function<void(const std::string&)>& apresenta,
                       const std::function<void(const Concessao&)>& respondida,
                       const std::function<void()>& recebida = {});

// The two roads of a grant: its own process (nullopt where it cannot start), given how long its
// word may take, and this thread.
std::optional<AutenticacaoQOrCloud> pelaCorretora(const std::string& usuario, std::chrono::milliseconds limiteDaPalavra);
AutenticacaoQOrCloud concedeNesteProcesso(const std::string& usuario, const std::shared_ptr<Troca>& troca,
                                          const std::function<void(const AutenticacaoQOrCloud&)>& servida);

// Hands a token the store refused to a renewal's own process before this one ends.
bool entregaAoProcessoProprio(const std::string& usuario, const Renovacoes::NaoGravado& guardado);

} // namespace Qor::KMS::interno
