#include <Qor/Platform/ForkHandlers.h>

#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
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
// thread may still be in one while the process exits.
struct Portao {
    std::mutex trava;
    std::condition_variable vazio;  // no thread inside any more
    std::condition_variable aberto; // the fork is done
    int dentro = 0;
    bool fechado = false;
};
Portao& portao()
{
    static Portao* const p = new Portao;
    return *p;
}
// How deep the calling thread is in sections, and how many it opened by beginSection; plain
// values, destroyed with nothing.
thread_local int t_profundidade = 0;
thread_local int t_abertas = 0;

// One more section counted; a thread inside one already never waits at the gate (the fork waits
// for that one to end).
void conta()
{
    Portao& p = portao();
    std::unique_lock<std::mutex> l(p.trava);
    if (t_profundidade == 0 && t_abertas == 0)
        p.aberto.wait(l, [&p] { return !p.fechado; });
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
        p.fechado = true;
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
    Portao& p = portao();
    {
        std::lock_guard<std::mutex> l(p.trava);
        p.fechado = false;
    }
    p.aberto.notify_all();
}

void noFilho()
{
    for (std::size_t i = 0; i < registrados(); ++i)
        if (g_registros[i].pronto && g_registros[i].child)
            g_registros[i].child();
    // The threads that waited at the gate are the parent's.
    Portao& p = portao();
    new (&p.trava) std::mutex;
    new (&p.vazio) std::condition_variable;
    new (&p.aberto) std::condition_variable;
    p.dentro = (t_profundidade > 0 ? 1 : 0) + t_abertas;
    p.fechado = false;
}

// SQLite's registered first, so that its prepare runs last: whatever lock of ours a thread holds,
// it may be inside SQLite with it, never the other way round. Then our own, whose prepare first
// waits for the sections.
void registraUmaVez()
{
    static const bool registrado = (sqlite3_initialize(),
                                    ::pthread_atfork(&tomaTravasDoSqlite, &soltaTravasDoSqlite, &soltaTravasDoSqlite),
                                    portao(), ::pthread_atfork(&prepara, &noPai, &noFilho), true);
    (void)registrado;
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

ForkHandlers::Outside::Outside() : depth_(t_profundidade)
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
