#include <Qor/Platform/ForkHandlers.h>

#include <pthread.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

// What pthread_atfork calls with the caller's own handle; the C library exports it for that.
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso);

namespace Qor::Platform {

namespace {

// The SQLite library's process-wide locks that a statement takes (memory accounting, the page
// cache, the file registry, the random source, its start), outermost first as the library nests
// them: a child forked while another thread held one would block on it at its first statement.
constexpr int kTravasDoSqlite[] = {SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_VFS1,
                                   SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM, SQLITE_MUTEX_STATIC_MEM};

void tomaTravasDoSqlite()
{
    for (const int trava : kTravasDoSqlite)
        sqlite3_mutex_enter(sqlite3_mutex_alloc(trava));
}

void soltaTravasDoSqlite()
{
    for (auto trava = std::rbegin(kTravasDoSqlite); trava != std::rend(kTravasDoSqlite); ++trava)
        sqlite3_mutex_leave(sqlite3_mutex_alloc(*trava));
}

// The sections (ForkHandlers::Section) and the gate a fork closes on them. Never destroyed: a
// thread may still be in one while the process exits. Made without a guarded static: the making
// of every static of ours is itself a section (__wrap___cxa_guard_acquire, below).
struct Portao {
    std::mutex trava;
    std::condition_variable vazio;  // no thread inside any more
    std::condition_variable aberto; // the fork is done
    int dentro = 0;
    // Forks under way, each counted from its outermost prepare to its outermost parent handler:
    // the C library runs the handlers of two threads' forks side by side, and the gate stays shut
    // until the last of them ends.
    int bifurcacoes = 0;
};
std::atomic<Portao*> g_portao{nullptr};
Portao& portao()
{
    Portao* p = g_portao.load(std::memory_order_acquire);
    if (p == nullptr) {
        auto* feito = new Portao;
        if (g_portao.compare_exchange_strong(p, feito, std::memory_order_acq_rel))
            p = feito;
        else
            delete feito;
    }
    return *p;
}
// How deep the calling thread is in sections, and how many it opened by beginSection; plain
// values, destroyed with nothing.
thread_local int t_profundidade = 0;
thread_local int t_abertas = 0;
// How many forks the calling thread is in, from the first prepare to the last parent or child
// handler (a handler may fork again): a handler that makes a static of ours, or opens a section,
// does not wait at the gate its own fork closed, which stays closed until the outermost fork's end.
thread_local int t_bifurcando = 0;
// How many of our statics the calling thread is making (__wrap___cxa_guard_acquire, below).
thread_local int t_fazendoEstaticos = 0;

// The locks our prepare handlers take (ForkHandlers::addGuard), published without a lock: a
// section's opening reads them. Those beyond the table are not seen.
constexpr std::size_t kGuardas = 32;
std::atomic<std::mutex*> g_guardas[kGuardas];
std::atomic<std::size_t> g_proximaGuarda{0};
std::atomic<void (*)()> g_relataGuarda{nullptr};
// The calling thread's id as the C library records a mutex's owner; 0 until read, and again in
// a forked child.
thread_local pid_t t_id = 0;

bool seguraUmaGuarda()
{
    const std::size_t n = std::min(g_proximaGuarda.load(std::memory_order_acquire), kGuardas);
    if (n == 0)
        return false;
    if (t_id == 0)
        t_id = ::gettid();
    for (std::size_t i = 0; i < n; ++i) {
        std::mutex* guarda = g_guardas[i].load(std::memory_order_acquire);
        // Written by other threads as they take and release it: only its own id is ever ours.
        if (guarda != nullptr && __atomic_load_n(&guarda->native_handle()->__data.__owner, __ATOMIC_RELAXED) == t_id)
            return true;
    }
    return false;
}

// One more section counted; a thread inside one already never waits at the gate (the fork waits
// for that one to end), nor one that holds a lock a prepare takes (the fork would wait for that
// lock for ever).
void conta()
{
    const bool deFora = t_profundidade == 0 && t_abertas == 0 && t_bifurcando == 0;
    const bool comGuarda = deFora && seguraUmaGuarda();
    if (comGuarda)
        if (void (*relata)() = g_relataGuarda.load())
            relata();
    Portao& p = portao();
    std::unique_lock<std::mutex> l(p.trava);
    if (deFora && !comGuarda)
        p.aberto.wait(l, [&p] { return p.bifurcacoes == 0; });
    ++p.dentro;
}

void desconta()
{
    Portao& p = portao();
    std::lock_guard<std::mutex> l(p.trava);
    if (--p.dentro == 0)
        p.vazio.notify_all();
}

void entraSemProfundidade()
{
    conta();
    ++t_abertas;
}

void saiSemProfundidade()
{
    if (t_abertas > 0)
        --t_abertas;
    desconta();
}

void entra()
{
    if (t_profundidade > 0) {
        ++t_profundidade;
        return;
    }
    conta();
    ++t_profundidade;
}

void sai()
{
    if (--t_profundidade > 0)
        return;
    desconta();
}

// Our own registrations (the first overload of add), run by one registration of the C library's
// in the order the header promises. Slots are claimed and published without a lock, so that a
// child may still register. Initialised as constants, before any library's static objects that
// register.
struct Registro {
    void (*prepare)() = nullptr;
    void (*parent)() = nullptr;
    void (*child)() = nullptr;
    std::atomic<bool> pronto{false};
};
constexpr std::size_t kRegistros = 64;
Registro g_registros[kRegistros];
std::atomic<std::size_t> g_proximo{0};

std::size_t registrados()
{
    const std::size_t n = g_proximo.load();
    return n < kRegistros ? n : kRegistros;
}

void prepara()
{
    Portao& p = portao();
    {
        std::unique_lock<std::mutex> l(p.trava);
        if (t_bifurcando++ == 0)
            ++p.bifurcacoes;
        const int proprio = (t_profundidade > 0 ? 1 : 0) + t_abertas;
        p.vazio.wait(l, [&p, proprio] { return p.dentro == proprio; });
    }
    for (std::size_t i = registrados(); i-- > 0;)
        if (g_registros[i].pronto && g_registros[i].prepare)
            g_registros[i].prepare();
}

void noPai()
{
    for (std::size_t i = 0; i < registrados(); ++i)
        if (g_registros[i].pronto && g_registros[i].parent)
            g_registros[i].parent();
    if (--t_bifurcando > 0)
        return;
    Portao& p = portao();
    {
        std::lock_guard<std::mutex> l(p.trava);
        if (--p.bifurcacoes > 0)
            return;
    }
    p.aberto.notify_all();
}

void noFilho()
{
    // The threads that waited at the gate are the parent's, and one of them may have held its
    // lock at the fork (taking it to wait): the lock is made anew before any handler, which may
    // make a static of ours or open a section, passes the gate.
    Portao& p = portao();
    t_id = 0;
    new (&p.trava) std::mutex;
    new (&p.vazio) std::condition_variable;
    new (&p.aberto) std::condition_variable;
    for (std::size_t i = 0; i < registrados(); ++i)
        if (g_registros[i].pronto && g_registros[i].child)
            g_registros[i].child();
    p.dentro = (t_profundidade > 0 ? 1 : 0) + t_abertas;
    p.bifurcacoes = 0;
    t_bifurcando = 0;
}

// SQLite's registered first, so that its prepare runs last: whatever lock of ours a thread holds,
// it may be inside SQLite with it, never the other way round. Then our own, whose prepare first
// waits for the sections. Once per process, without a guarded static (the making of one opens a
// section, which registers).
pthread_once_t g_registro = PTHREAD_ONCE_INIT;

void registra()
{
    sqlite3_initialize();
    ::pthread_atfork(&tomaTravasDoSqlite, &soltaTravasDoSqlite, &soltaTravasDoSqlite);
    portao();
    ::pthread_atfork(&prepara, &noPai, &noFilho);
}

void registraUmaVez()
{
    ::pthread_once(&g_registro, &registra);
}

} // namespace

void ForkHandlers::add(void (*prepare)(), void (*parent)(), void (*child)())
{
    registraUmaVez();
    const std::size_t i = g_proximo.fetch_add(1);
    if (i >= kRegistros) {
        // More than the table holds: on their own, newest first as the C library runs them.
        ::pthread_atfork(prepare, parent, child);
        return;
    }
    g_registros[i].prepare = prepare;
    g_registros[i].parent = parent;
    g_registros[i].child = child;
    g_registros[i].pronto = true;
}

void ForkHandlers::addGuard(std::mutex& guard)
{
    const std::size_t i = g_proximaGuarda.fetch_add(1);
    if (i < kGuardas)
        g_guardas[i].store(&guard, std::memory_order_release);
}

void ForkHandlers::onGuardBreach(void (*report)())
{
    g_relataGuarda = report;
}

void ForkHandlers::setAsideInChild(const void* record)
{
    // The child runs its handlers on its one thread: no guard.
    static auto* const postos = new std::vector<const void*>;
    if (record != nullptr)
        postos->push_back(record);
}

void ForkHandlers::add(void (*prepare)(), void (*parent)(), void (*child)(), void* owner)
{
    registraUmaVez();
    ::__register_atfork(prepare, parent, child, owner);
}

ForkHandlers::Section::Section()
{
    registraUmaVez();
    entra();
}

ForkHandlers::Section::~Section()
{
    sai();
}

void ForkHandlers::beginSection()
{
    registraUmaVez();
    entraSemProfundidade();
}

void ForkHandlers::endSection()
{
    saiSemProfundidade();
}

// A wait inside the making of a static stays in its section: a child forked meanwhile would find
// the static half made for ever. The fork waits for that wait, which its own bound ends.
ForkHandlers::Outside::Outside() : depth_(t_fazendoEstaticos > 0 ? 0 : t_profundidade)
{
    if (depth_ == 0)
        return;
    t_profundidade = 1;
    sai();
}

ForkHandlers::Outside::~Outside()
{
    if (depth_ == 0)
        return;
    entra();
    t_profundidade = depth_;
}

} // namespace Qor::Platform

// The making of a function's static object. The C++ library marks a static being made in its
// guard, and a child forked while another thread made one would find it marked for ever: it
// waits for it, or, on its one thread, takes it for a recursive making and throws. The linker
// sends every call of keyhub's, the module's and the web library's to these (--wrap,
// src/CMakeLists.txt): each making, and each wait for another thread's, is a section a fork
// waits for, nested like a Section, whole (a wait inside it does not step out: Outside).
extern "C" {
int __real___cxa_guard_acquire(std::int64_t* guard);
void __real___cxa_guard_release(std::int64_t* guard);
void __real___cxa_guard_abort(std::int64_t* guard);

KEYHUB_API int __wrap___cxa_guard_acquire(std::int64_t* guard)
{
    Qor::Platform::registraUmaVez();
    Qor::Platform::entra();
    int fazer = 0;
    try {
        fazer = __real___cxa_guard_acquire(guard);
    } catch (...) {
        Qor::Platform::sai();
        throw;
    }
    if (fazer == 0)
        Qor::Platform::sai();
    else
        ++Qor::Platform::t_fazendoEstaticos;
    return fazer;
}

KEYHUB_API void __wrap___cxa_guard_release(std::int64_t* guard)
{
    __real___cxa_guard_release(guard);
    --Qor::Platform::t_fazendoEstaticos;
    Qor::Platform::sai();
}

KEYHUB_API void __wrap___cxa_guard_abort(std::int64_t* guard)
{
    __real___cxa_guard_abort(guard);
    --Qor::Platform::t_fazendoEstaticos;
    Qor::Platform::sai();
}
}
