#include "SessoesDasThreads.h"

#include "CamadaDoBanco.h"

#include <Qor/KMS/Conf/SessaoDaThread.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/ThreadObject.h>

#include <Poco/Data/Session.h>

#include <iterator>
#include <set>
#include <sqlite3.h>
#include <utility>
#include <vector>

namespace Qor::KMS::Conf {

namespace Interno {

// Every thread's session is listed, so that a module can close them all when its host
// finalises it: the host's threads outlive the module's work and may never call again. The
// list guards the sessions' slots; a session is used outside it by the thread that owns it.
std::mutex g_mutexSessoes;

// The store's guard of its cached service clients, once the store is made.
std::atomic<std::mutex*> g_mutexClientes{nullptr};

// Whether the calling thread's objects of the store (its session's slot, its joined lines) are
// destroyed: the thread's end may reach the store after one of them went. A plain value, alive
// as long as the thread.
thread_local bool t_objetosDestruidos = false;

namespace {

// A fork waits for the list's guard, never held around anything but the list itself, and for
// the guard of the cached clients, held for a pointer's copy: a child forked while another thread
// held one would block at its first query, or at its first C_Initialize, which makes the
// clients anew.
void tomaSessoesNoFork()
{
    if (std::mutex* clientes = g_mutexClientes.load())
        clientes->lock();
    g_mutexSessoes.lock();
}
void soltaSessoesNoFork()
{
    g_mutexSessoes.unlock();
    if (std::mutex* clientes = g_mutexClientes.load())
        clientes->unlock();
}

std::set<SessaoDaThread*>& sessoesDasThreads()
{
    // Never destroyed: a thread may end after the static objects of the process are gone.
    static auto* const sessoes = new std::set<SessaoDaThread*>;
    return *sessoes;
}

// The calling thread's own slot once it is listed; a plain value, destroyed with nothing.
thread_local SessaoDaThread* t_slotListado = nullptr;

// In the child, every session listed is the parent's: its connection shares the parent's file
// handle, and one a thread was inside a statement with is on record in SQLite's per-process
// table of the file's locks, which would refuse every write of the child's own connections for
// ever. Each is let go of that record (the parent's own locks on the file stay the parent's:
// the child holds none of them) and set aside unused, so that every thread of the child opens a
// connection of its own. Runs after SQLite's own locks are released in the child.
void soltaSessoesNoFilho()
{
    for (SessaoDaThread* sessao : sessoesDasThreads()) {
        // The Unix layer's own file: the child runs its handlers with the fork's gate still shut.
        sqlite3_file* const arquivo = arquivoDaCamadaUnix(sessao->arquivoDoBanco);
        if (arquivo != nullptr && arquivo->pMethods != nullptr)
            arquivo->pMethods->xUnlock(arquivo, SQLITE_LOCK_NONE);
        // Closing it would end statements of threads this process does not have.
        if (sessao->sessao)
            Platform::ForkHandlers::setAsideInChild(new VudIvaConf::SessaoPtr(std::move(sessao->sessao)));
        sessao->sessao.reset();
        sessao->arquivo.clear();
        sessao->geracao = 0;
        sessao->banco = nullptr;
        sessao->arquivoDoBanco = nullptr;
    }
    // The child has the forking thread alone: every other slot lies in the thread-local memory
    // of a thread of the parent, which the child's C library frees when a new thread of the
    // child takes over that thread's stack. Only the forking thread's own stays listed.
    std::set<SessaoDaThread*>& sessoes = sessoesDasThreads();
    for (auto it = sessoes.begin(); it != sessoes.end();)
        it = *it == t_slotListado ? std::next(it) : sessoes.erase(it);
    esqueceOperacoesNoFilho();
    soltaSessoesNoFork();
}
const bool g_sessoesNoFork = (Platform::ForkHandlers::add(&tomaSessoesNoFork, &soltaSessoesNoFork, &soltaSessoesNoFilho),
                              Platform::ForkHandlers::addGuard(g_mutexSessoes), true);

class RegistroDaThread {
public:
    // The list is reached before its guard: its first use makes a static, which waits for a
    // fork in progress, and that fork's prepare takes the guard.
    RegistroDaThread()
    {
        std::set<SessaoDaThread*>& sessoes = sessoesDasThreads();
        std::lock_guard<std::mutex> trava(g_mutexSessoes);
        sessoes.insert(&sessao);
        t_slotListado = &sessao;
    }
    ~RegistroDaThread()
    {
        t_objetosDestruidos = true;
        VudIvaConf::SessaoPtr fechada;
        std::set<SessaoDaThread*>& sessoes = sessoesDasThreads();
        std::lock_guard<std::mutex> trava(g_mutexSessoes);
        sessoes.erase(&sessao);
        t_slotListado = nullptr;
        fechada = std::move(sessao.sessao);
    }
    SessaoDaThread sessao;
};
// Each thread's own, destroyed when that thread ends, never under another thread; a thread_local
// object's first use would take the dynamic loader's lock (see Platform::ThreadEnd) on a host's
// thread inside a call of the module.
Platform::ThreadObject<RegistroDaThread> g_registros;

} // namespace

// The calling thread's slot; none once the thread's objects are destroyed.
SessaoDaThread* slotDaThread()
{
    if (t_objetosDestruidos)
        return nullptr;
    RegistroDaThread* registro = g_registros.get();
    return registro != nullptr ? &registro->sessao : nullptr;
}

// Empties the calling thread's slot; the session closes once no caller holds it any more,
// outside the list's guard.
void descartaSessaoDaThread()
{
    SessaoDaThread anterior;
    // The thread's first use registers its slot, under the same guard.
    SessaoDaThread* daThread = slotDaThread();
    if (daThread == nullptr)
        return;
    std::lock_guard<std::mutex> trava(g_mutexSessoes);
    std::swap(anterior, *daThread);
}

} // namespace Interno

void liberaSessaoDaThread()
{
    Interno::descartaSessaoDaThread();
}

void liberaSessoesDasThreads()
{
    std::vector<VudIvaConf::SessaoPtr> fechadas;
    std::set<Interno::SessaoDaThread*>& sessoes = Interno::sessoesDasThreads();
    std::lock_guard<std::mutex> trava(Interno::g_mutexSessoes);
    for (Interno::SessaoDaThread* sessao : sessoes) {
        if (sessao->sessao)
            fechadas.push_back(std::move(sessao->sessao));
        // The readings belong to the thread, which drops them with the session it opens next.
        sessao->sessao.reset();
        sessao->arquivo.clear();
        sessao->somenteLeitura = false;
        sessao->geracao = 0;
        sessao->banco = nullptr;
        sessao->arquivoDoBanco = nullptr;
    }
}

} // namespace Qor::KMS::Conf
