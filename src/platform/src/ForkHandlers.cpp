#include <Qor/Platform/ForkHandlers.h>

#include <pthread.h>
#include <sqlite3.h>

#include <iterator>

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

// Registered before any other of ours, so that its prepare runs last: whatever lock of ours a
// thread holds, it may be inside SQLite with it, never the other way round.
void registraSqliteUmaVez()
{
    static const bool registrado =
        (sqlite3_initialize(), ::pthread_atfork(&tomaTravasDoSqlite, &soltaTravasDoSqlite, &soltaTravasDoSqlite), true);
    (void)registrado;
}

} // namespace

void ForkHandlers::add(void (*prepare)(), void (*parent)(), void (*child)())
{
    registraSqliteUmaVez();
    ::pthread_atfork(prepare, parent, child);
}

void ForkHandlers::add(void (*prepare)(), void (*parent)(), void (*child)(), void* owner)
{
    registraSqliteUmaVez();
    ::__register_atfork(prepare, parent, child, owner);
}

} // namespace Qor::Platform
