#pragma once

// The store's session of each thread: listed, so that a module's end closes them all, and let go
// of in a forked child by the list's fork handlers, which live beside it.

#include "VudIvaConfInterno.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace Qor::KMS::Conf::Interno {

// The calling thread's session and what it was opened on.
struct SessaoDaThread {
    std::shared_ptr<Poco::Data::Session> sessao;
    std::string arquivo;
    bool somenteLeitura = false;
    unsigned geracao = 0;
    // The session's SQLite handle, fixed for its life (Poco finds it through a cast each time),
    // and the database file's handle, which SQLite keeps as long as the connection.
    sqlite3* banco = nullptr;
    sqlite3_file* arquivoDoBanco = nullptr;
    LeiturasGuardadas leituras;
};

// The list's guard, held around nothing but the list itself (see SessoesDasThreads.cpp).
extern std::mutex g_mutexSessoes;

// The store's guard of its cached service clients, once the store is made.
extern std::atomic<std::mutex*> g_mutexClientes;

// Whether the calling thread's objects of the store (its session's slot, its joined lines) are
// destroyed.
extern thread_local bool t_objetosDestruidos;

// The calling thread's slot; none once the thread's objects are destroyed.
SessaoDaThread* slotDaThread();

// Empties the calling thread's slot; the session closes once no caller holds it any more.
void descartaSessaoDaThread();

// Lets a forked child forget the store's operations its parent had under way; beside them.
void esqueceOperacoesNoFilho();

} // namespace Qor::KMS::Conf::Interno
