#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Conf/SessaoDaThread.h>

#include "FilaDoLog.h"
#include "VudIvaConfInterno.h"

#include <Qor/ByteArray.h>
#include <Qor/Loggers.h>
#include <Qor/Excecoes.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/TravaDoBanco.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/MigracaoPreV410.h>
#include <Qor/KMS/Util.h>
#include <Qor/KMS/Web/TransporteHttps.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/FileMoves.h>
#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/NoDestructor.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/PrivateFiles.h>
#include <Qor/Platform/ProcessRecord.h>
#include <Qor/Platform/RollbackJournal.h>
#include <Qor/Platform/ThreadObject.h>
#include <Qor/Platform/SystemInfo.h>

#include <Poco/AutoPtr.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/SessionPool.h>
#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/SQLite/SessionImpl.h>
#include <Poco/Data/SQLite/Utility.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/Message.h>
#include <Poco/NumberFormatter.h>
#include <Poco/PatternFormatter.h>
#include <Poco/Process.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <sqlite3.h>
#include <thread>
#include <utility>
#include <vector>

namespace Qor::KMS::Conf {

using Interno::loggerDe;

namespace {

// A session open that fails is tried again for this long; SQLite's open does not wait on
// locks, so a longer wait only delays a failure that will not go away.
constexpr std::size_t kTempoAberturaSegundos = 2;
// How long a write waits for another connection's lock before it fails with SQLite's busy
// error: long enough for any single write of another process, short enough for a user.
constexpr std::size_t kEsperaOcupadoSegundos = 5;
// How long a read waits for a writer that commits: a writer keeps readers out only while it
// waits for the readers already in (up to the bound above) and writes, so a reader outlasts
// every writer's short transaction, on a starved machine too.
constexpr std::size_t kEsperaDaLeituraSegundos = 4 * kEsperaOcupadoSegundos;

const char* const kNotaVirtualizado = "Virtualizado, não é possível alterar banco de dados.";
const char* const kPadraoLinhaLog = "[%Y-%m-%d %H:%M:%S,%i] [%p] %s:%u (%P/%I) %t";

// Set by the process's exit, or keyhub's unload, where it reaches the objects made with the store.
std::atomic<bool> g_processoTerminando{false};

// The store's operations under way (Interno::OperacaoNoBanco) and whether the exit refuses new
// ones. A child has none of its parent's.
struct OperacoesNoBanco {
    std::mutex m;
    std::condition_variable saiu;
    int dentro = 0;
    bool recusadas = false;
};
Platform::ProcessRecord<OperacoesNoBanco> g_operacoes;
// The record the calling thread's outermost operation counts in; a plain value.
thread_local OperacoesNoBanco* t_operacaoContadaEm = nullptr;
thread_local int t_operacoesAbertas = 0;

// The exit's step at the store, before its later steps destroy the database library's static
// objects (made before the store's, at that library's load or the first session): no operation
// begins from now on, and those under way on other threads end first, unless one outlasts the
// bound (a wait for another process's lock ends at once, see esperaPorOutraConexao).
void fechaOBancoNaSaida()
{
    OperacoesNoBanco& o = g_operacoes.get();
    std::unique_lock<std::mutex> trava(o.m);
    o.recusadas = true;
    const int propria = t_operacaoContadaEm == &o ? 1 : 0;
    o.saiu.wait_for(trava, std::chrono::seconds(1), [&] { return o.dentro <= propria; });
}

bool operacoesRecusadas()
{
    OperacoesNoBanco& o = g_operacoes.get();
    std::lock_guard<std::mutex> trava(o.m);
    return o.recusadas;
}

// The calling thread's session and what it was opened on.
struct SessaoDaThread {
    VudIvaConf::SessaoPtr sessao;
    std::string arquivo;
    bool somenteLeitura = false;
    unsigned geracao = 0;
    // The session's SQLite handle, fixed for its life (Poco finds it through a cast each time),
    // and the database file's handle, which SQLite keeps as long as the connection.
    sqlite3* banco = nullptr;
    sqlite3_file* arquivoDoBanco = nullptr;
    Interno::LeiturasGuardadas leituras;
};

// Every thread's session is listed, so that a module can close them all when its host
// finalises it: the host's threads outlive the module's work and may never call again. The
// list guards the sessions' slots; a session is used outside it by the thread that owns it.
std::mutex g_mutexSessoes;

// The store's guard of its cached service clients, once the store is made.
std::atomic<std::mutex*> g_mutexClientes{nullptr};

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

sqlite3_file* arquivoDaCamadaUnix(sqlite3_file* arquivo);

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
    g_operacoes.forgetInChild();
    soltaSessoesNoFork();
}
const bool g_sessoesNoFork = (Platform::ForkHandlers::add(&tomaSessoesNoFork, &soltaSessoesNoFork, &soltaSessoesNoFilho),
                              Platform::ForkHandlers::addGuard(g_mutexSessoes), true);

// Whether the calling thread's objects of the store (its session's slot, its joined lines) are
// destroyed: the thread's end may reach the store after one of them went. A plain value, alive
// as long as the thread.
thread_local bool t_objetosDestruidos = false;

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

// Counts the replacements of the database file by this process: a session opened before the
// latest one is on a file that is no longer the database, and is opened again.
std::atomic<unsigned> g_geracaoBanco{0};

// How deep the calling thread is in VudIvaConf::LinhasJuntas; a plain value, so that a thread
// that only logs sets up nothing that must be destroyed when it ends.
thread_local int t_profundidadeLinhas = 0;
// The lines the thread keeps meanwhile; marks the thread's objects destroyed with it.
struct LinhasDaThread {
    ~LinhasDaThread() { t_objetosDestruidos = true; }
    std::vector<LinhaDoLog> linhas;
};
// As g_registros: the thread's own, and CanalDoCore reads t_objetosDestruidos before using it.
Platform::ThreadObject<LinhasDaThread> g_linhas;

// The root channel of the core: it hands each line, with the file and format it goes to, to the
// process's log queue, or keeps it while the thread joins lines; without a destination (no
// store set one up yet, or the store writes no log) it drops the line.
class CanalDoCore : public Poco::Channel {
public:
    void log(const Poco::Message& mensagem) override { assume(Poco::Message(mensagem)); }

    // The line as it is, without a copy: what Qor::registra hands over.
    void assume(Poco::Message&& mensagem) noexcept
    {
        try {
            Poco::AutoPtr<DestinoDoLog> destino = atual();
            if (!destino)
                return;
            if (t_profundidadeLinhas > 0 && !t_objetosDestruidos) {
                if (LinhasDaThread* linhas = g_linhas.get()) {
                    linhas->linhas.push_back(LinhaDoLog{std::move(mensagem), std::move(destino)});
                    return;
                }
            }
            FilaDoLog::daProcesso().escreve(LinhaDoLog{std::move(mensagem), std::move(destino)});
        } catch (...) {
        }
    }
    static void entrega(Poco::Channel& canal, Poco::Message&& mensagem)
    {
        static_cast<CanalDoCore&>(canal).assume(std::move(mensagem));
    }
    void open() override
    {
        if (Poco::AutoPtr<DestinoDoLog> destino = atual())
            destino->arquivo->open();
    }
    void close() override
    {
        if (Poco::AutoPtr<DestinoDoLog> destino = atual())
            destino->arquivo->close();
    }

    // Where the lines go from now on; none: the store writes no log, and every line is dropped.
    // The destinations set before stay alive, their files closed, for a thread may have just
    // read one and lines for it may still wait in the queue (a file closed so opens again for
    // them).
    void defineDestino(Poco::AutoPtr<DestinoDoLog> destino)
    {
        std::lock_guard<std::mutex> trava(trava_);
        calado_ = !destino;
        DestinoDoLog* const anterior = destino_.exchange(destino.get(), std::memory_order_acq_rel);
        if (destino)
            guardados_.push_back(std::move(destino));
        if (anterior != nullptr)
            FilaDoLog::daProcesso().fecha(*anterior);
    }
    // Whether a store said it writes no log.
    bool calado() const { return calado_; }

    // Writes the lines the calling thread kept, in one piece.
    static void escreveLinhasJuntas() noexcept
    {
        if (t_objetosDestruidos)
            return;
        if (LinhasDaThread* linhas = g_linhas.get())
            FilaDoLog::daProcesso().escreve(linhas->linhas);
    }

private:
    // Never freed while this channel lives: guardados_ holds every destination it had.
    Poco::AutoPtr<DestinoDoLog> atual() const
    {
        DestinoDoLog* const destino = destino_.load(std::memory_order_acquire);
        return destino != nullptr ? Poco::AutoPtr<DestinoDoLog>(destino, true) : Poco::AutoPtr<DestinoDoLog>();
    }

    std::atomic<DestinoDoLog*> destino_{nullptr};
    std::atomic<bool> calado_{false};
    std::mutex trava_;
    std::vector<Poco::AutoPtr<DestinoDoLog>> guardados_;
};

// The process's core channel, on the root logger from the library's load, before any logger of
// the core exists: a logger takes its parent's channel and level when it is made, so every one
// writes through it from its start, and no logger another thread may be logging through is
// ever changed (Poco's loggers read their channel and level unguarded). A host whose root
// logger had a channel of its own already keeps it, and the core's lines go there: no channel
// of the core then.
Poco::AutoPtr<CanalDoCore> instalaCanalDoCore()
{
    Poco::Logger& raiz = Poco::Logger::root();
    if (raiz.getChannel())
        return {};
    Poco::AutoPtr<CanalDoCore> canal(new CanalDoCore);
    raiz.setChannel(canal);
    return canal;
}

// Never destroyed: a thread may log while the process exits.
Poco::AutoPtr<CanalDoCore>& g_canalDoCore = *new Poco::AutoPtr<CanalDoCore>(instalaCanalDoCore());

// SQLite keeps one record of a file's locks for the whole process, shared by every connection
// to the file and guarded by a lock of its own, which it takes in each lock call of a
// connection: in a statement, and outside one (a statement's preparation reads the schema, a
// close lets the file go). A child forked while another thread held that guard would block on
// it for good as it lets go of the parent's connections (soltaSessoesNoFilho). The store's
// files go through this layer over SQLite's Unix files, which makes each such call a section a
// fork waits for; none of them waits on another process (a lock held elsewhere answers busy at
// once, and the wait for it is the busy handler's, between calls).
const char* const kCamadaVigiada = "keyhub-vigiado";

struct ArquivoVigiado {
    sqlite3_file base;
    sqlite3_file* real; // the Unix layer's file, right after this one
};

sqlite3_file* real(sqlite3_file* arquivo) { return reinterpret_cast<ArquivoVigiado*>(arquivo)->real; }

template <typename... A>
int naSecao(int (*metodo)(sqlite3_file*, A...), sqlite3_file* arquivo, A... argumentos)
{
    const Platform::ForkHandlers::Section secao;
    return metodo(real(arquivo), argumentos...);
}

int fechaVigiado(sqlite3_file* a) { return naSecao(real(a)->pMethods->xClose, a); }
int leVigiado(sqlite3_file* a, void* b, int n, sqlite3_int64 o) { return real(a)->pMethods->xRead(real(a), b, n, o); }
int escreveVigiado(sqlite3_file* a, const void* b, int n, sqlite3_int64 o)
{
    return real(a)->pMethods->xWrite(real(a), b, n, o);
}
int truncaVigiado(sqlite3_file* a, sqlite3_int64 t) { return real(a)->pMethods->xTruncate(real(a), t); }
int sincronizaVigiado(sqlite3_file* a, int f) { return real(a)->pMethods->xSync(real(a), f); }
int tamanhoVigiado(sqlite3_file* a, sqlite3_int64* t) { return real(a)->pMethods->xFileSize(real(a), t); }
int travaVigiado(sqlite3_file* a, int n) { return naSecao(real(a)->pMethods->xLock, a, n); }
int destravaVigiado(sqlite3_file* a, int n) { return naSecao(real(a)->pMethods->xUnlock, a, n); }
int reservadoVigiado(sqlite3_file* a, int* r) { return naSecao(real(a)->pMethods->xCheckReservedLock, a, r); }
int controleVigiado(sqlite3_file* a, int op, void* arg) { return real(a)->pMethods->xFileControl(real(a), op, arg); }
int setorVigiado(sqlite3_file* a) { return real(a)->pMethods->xSectorSize(real(a)); }
int caracteristicasVigiado(sqlite3_file* a) { return real(a)->pMethods->xDeviceCharacteristics(real(a)); }
int mapaVigiado(sqlite3_file* a, int i, int n, int e, void volatile** p)
{
    return naSecao(real(a)->pMethods->xShmMap, a, i, n, e, p);
}
int travaMapaVigiado(sqlite3_file* a, int o, int n, int f) { return naSecao(real(a)->pMethods->xShmLock, a, o, n, f); }
void barreiraVigiado(sqlite3_file* a)
{
    const Platform::ForkHandlers::Section secao;
    real(a)->pMethods->xShmBarrier(real(a));
}
int desmapaVigiado(sqlite3_file* a, int apaga) { return naSecao(real(a)->pMethods->xShmUnmap, a, apaga); }
int buscaVigiado(sqlite3_file* a, sqlite3_int64 o, int n, void** p) { return real(a)->pMethods->xFetch(real(a), o, n, p); }
int soltaBuscaVigiado(sqlite3_file* a, sqlite3_int64 o, void* p) { return real(a)->pMethods->xUnfetch(real(a), o, p); }

const sqlite3_io_methods kMetodosVigiados = {
    3,           fechaVigiado,      leVigiado,       escreveVigiado,    truncaVigiado,          sincronizaVigiado,
    tamanhoVigiado, travaVigiado,   destravaVigiado, reservadoVigiado,  controleVigiado,        setorVigiado,
    caracteristicasVigiado, mapaVigiado, travaMapaVigiado, barreiraVigiado, desmapaVigiado,   buscaVigiado,
    soltaBuscaVigiado};

int abreVigiado(sqlite3_vfs* camada, sqlite3_filename nome, sqlite3_file* arquivo, int flags, int* saida)
{
    auto* const unixSqlite = static_cast<sqlite3_vfs*>(camada->pAppData);
    auto* const vigiado = reinterpret_cast<ArquivoVigiado*>(arquivo);
    vigiado->base.pMethods = nullptr;
    vigiado->real = reinterpret_cast<sqlite3_file*>(vigiado + 1);
    const int rc = unixSqlite->xOpen(unixSqlite, nome, vigiado->real, flags, saida);
    // Every method of SQLite's Unix files is there (version 3); another layer is not watched.
    if (vigiado->real->pMethods != nullptr)
        vigiado->base.pMethods = vigiado->real->pMethods->iVersion >= 3 ? &kMetodosVigiados : vigiado->real->pMethods;
    return rc;
}

// The layer, registered once beside SQLite's default one (never made the default: a host's own
// connections in this process are left as they are). Never destroyed: SQLite keeps it listed.
const char* camadaVigiada()
{
    static const bool registrada = [] {
        sqlite3_initialize();
        sqlite3_vfs* const unixSqlite = sqlite3_vfs_find(nullptr);
        static auto* const camada = new sqlite3_vfs(*unixSqlite);
        camada->pNext = nullptr;
        camada->szOsFile = static_cast<int>(sizeof(ArquivoVigiado)) + unixSqlite->szOsFile;
        camada->zName = kCamadaVigiada;
        camada->pAppData = unixSqlite;
        camada->xOpen = abreVigiado;
        return sqlite3_vfs_register(camada, 0) == SQLITE_OK;
    }();
    return registrada ? kCamadaVigiada : nullptr;
}

// The file the store's layer watches: SQLite's Unix file itself.
sqlite3_file* arquivoDaCamadaUnix(sqlite3_file* arquivo)
{
    return arquivo != nullptr && arquivo->pMethods == &kMetodosVigiados ? real(arquivo) : arquivo;
}

// SQLite's URI form of a path, opened through the store's layer, read-only or not: the
// characters that end or escape a path in a URI are written as %HH.
std::string uriDoBanco(const std::string& arquivo, bool somenteLeitura)
{
    std::string uri = "file:";
    for (char c : arquivo) {
        if (c == '%' || c == '?' || c == '#') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            uri += hex;
        } else {
            uri += c;
        }
    }
    const char* const camada = camadaVigiada();
    std::string parametros = somenteLeitura ? "mode=ro" : "";
    if (camada != nullptr)
        parametros += std::string(parametros.empty() ? "" : "&") + "vfs=" + camada;
    return parametros.empty() ? uri : uri + "?" + parametros;
}

// Whether the connection waits to write: its transaction writes already (a commit), or a
// statement that writes is running; else it waits to read.
bool esperaParaEscrever(sqlite3* banco)
{
    if (sqlite3_txn_state(banco, nullptr) == SQLITE_TXN_WRITE)
        return true;
    for (sqlite3_stmt* s = sqlite3_next_stmt(banco, nullptr); s != nullptr; s = sqlite3_next_stmt(banco, s))
        if (sqlite3_stmt_busy(s) && !sqlite3_stmt_readonly(s))
            return true;
    return false;
}

// Whether a statement of the connection runs: SQLite takes locks of its own inside one (the
// file's record of locks), so each is a section a fork waits for (statements end by themselves);
// the wait for another process's lock steps out of it. Never freed: SQLite may still report a
// statement's end after the connection's close began. Each is kept on one list, so that a
// leak checker sees it held rather than lost.
struct VigiaDaConexao {
    sqlite3* banco = nullptr;
    std::atomic<bool> dentro{false};
    VigiaDaConexao* anterior = nullptr;
};
std::atomic<VigiaDaConexao*> g_vigias{nullptr};

VigiaDaConexao* novaVigia()
{
    auto* vigia = new VigiaDaConexao;
    vigia->anterior = g_vigias.load();
    while (!g_vigias.compare_exchange_weak(vigia->anterior, vigia)) {
    }
    return vigia;
}

int rastreiaComandos(unsigned tipo, void* contexto, void*, void*)
{
    auto* vigia = static_cast<VigiaDaConexao*>(contexto);
    if (tipo == SQLITE_TRACE_STMT) {
        if (!vigia->dentro.exchange(true))
            Platform::ForkHandlers::beginSection();
    } else if (vigia->dentro.exchange(false)) {
        Platform::ForkHandlers::endSection();
    }
    return 0;
}

// Waits for another connection's lock in short polls of a few milliseconds with some jitter,
// up to the bound: SQLite's own wait sleeps up to 100 ms between polls, and a process that
// sleeps that long loses the lock again and again to processes that write in a row.
int esperaPorOutraConexao(void* contexto, int tentativas)
{
    auto* vigia = static_cast<VigiaDaConexao*>(contexto);
    void* const banco = vigia->banco;
    thread_local std::chrono::steady_clock::time_point inicio;
    thread_local std::minstd_rand sorteio(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    const auto agora = std::chrono::steady_clock::now();
    if (tentativas == 0)
        inicio = agora;
    if (g_processoTerminando.load())
        return 0;
    if (agora - inicio >= std::chrono::seconds(esperaParaEscrever(static_cast<sqlite3*>(banco)) ? kEsperaOcupadoSegundos
                                                                                           : kEsperaDaLeituraSegundos))
        return 0;
    const bool dentro = vigia->dentro.exchange(false);
    if (dentro)
        Platform::ForkHandlers::endSection();
    std::this_thread::sleep_for(std::chrono::microseconds(500 + sorteio() % 3000));
    if (dentro && !vigia->dentro.exchange(true))
        Platform::ForkHandlers::beginSection();
    return 1;
}

// The watch of the connection the calling thread opens now, which the store's extension puts on
// it as SQLite opens it: an extension of the process's connections that does nothing for any
// other (a host's own), and one that another extension may replace (a test's statement trace).
thread_local VigiaDaConexao* t_vigiaAAbrir = nullptr;

int vigiaAoAbrir(sqlite3* banco, const char**, const sqlite3_api_routines*)
{
    if (t_vigiaAAbrir != nullptr)
        sqlite3_trace_v2(banco, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE | SQLITE_TRACE_CLOSE, rastreiaComandos,
                         t_vigiaAAbrir);
    return SQLITE_OK;
}

// Put on as the library loads, before any other extension a process adds: one added later (a
// test's statement trace) comes after it on each connection, and so is the one left in place.
[[maybe_unused]] const bool g_vigiaRegistrada = (sqlite3_auto_extension(reinterpret_cast<void (*)()>(&vigiaAoAbrir)), true);

VudIvaConf::SessaoPtr abreSessao(const std::string& arquivo, bool somenteLeitura)
{
    auto* vigia = novaVigia();
    struct Abrindo {
        explicit Abrindo(VigiaDaConexao* v) { t_vigiaAAbrir = v; }
        ~Abrindo() { t_vigiaAAbrir = nullptr; }
    } abrindo(vigia);
    // A read-only open that fails cannot succeed later (the file is missing or unreadable):
    // it fails at its first attempt.
    // Made directly, not by the connector's name: Poco's session factory finds the connector
    // under a process-wide lock that a fork leaves as it finds it.
    auto sessao = std::make_shared<Poco::Data::Session>(Poco::AutoPtr<Poco::Data::SessionImpl>(
        new Poco::Data::SQLite::SessionImpl(uriDoBanco(arquivo, somenteLeitura),
                                            somenteLeitura ? 0 : kTempoAberturaSegundos)));
    sqlite3* const banco = Poco::Data::SQLite::Utility::dbHandle(*sessao);
    vigia->banco = banco;
    sqlite3_busy_handler(banco, esperaPorOutraConexao, vigia);
    if (!somenteLeitura)
        Platform::RollbackJournal::prepareWriter(banco);
    return sessao;
}

// During the writing of a new database beside the real one, the constructor's thread works
// on the new file; afterwards it is back on the real one.
class EscritaNoArquivoNovo {
public:
    EscritaNoArquivoNovo(std::string& arquivoBanco, const std::string& novo)
        : arquivoBanco_(arquivoBanco), anterior_(arquivoBanco)
    {
        arquivoBanco_ = novo;
    }
    ~EscritaNoArquivoNovo()
    {
        descartaSessaoDaThread();
        arquivoBanco_ = anterior_;
    }

private:
    std::string& arquivoBanco_;
    std::string anterior_;
};

// A folder of the user's data, made or found, closed to other users; one that cannot be made
// ends the start with a file exception.
void criaPastaPrivada(std::string pasta)
{
    while (pasta.size() > 1 && pasta.back() == '/')
        pasta.pop_back();
    try {
        Platform::PrivateFiles::makeFolder(pasta);
    } catch (const Platform::PlatformError& e) {
        throw Poco::FileException("Pasta de dados não criada: " + pasta, e.what());
    }
}

// A rollback journal beside the database that SQLite would play into a file it was not written
// for (a copy put back in the crashed file's place, a file made anew where the database went
// missing or empty) would mix the crashed file's pages into it, silently, and delete the journal,
// so that the file it belongs to could never be rolled back: it is kept aside, under a name of its
// own, for that file, and the name is logged. One written for the file is SQLite's to play back.
void guardaDiarioAlheio(const std::string& banco, Poco::Logger& log)
{
    Platform::RollbackJournal::Outcome julgado;
    try {
        julgado = Platform::RollbackJournal::settle(banco);
    } catch (const Platform::PlatformError& e) {
        throw Poco::FileException("Diário de transações do banco de dados não examinado: " + banco + "-journal",
                                  e.what());
    }
    if (julgado.state == Platform::RollbackJournal::State::SetAside) {
        poco_warning(log, "Diário de transações que não pertence ao banco de dados em " + banco + " guardado em " +
                              julgado.keptAs + ": pertence ao banco de dados que estava ali quando uma escrita foi "
                              "interrompida.");
    }
}

// The journal judged before any connection of this start opens the database: the migration of an
// older installation still on the machine looks into it before the store is made.
void guardaDiarioAlheioSeHouver(const std::string& banco, Poco::Logger& log)
{
    std::error_code erro;
    if (!std::filesystem::exists(std::filesystem::symlink_status(banco + "-journal", erro)))
        return;
    TravaDoBanco trava(log);
    guardaDiarioAlheio(banco, log);
}

std::string sufixoTemporario()
{
    return ".novo-" + Poco::NumberFormatter::format(Poco::Process::id()) + "-" +
           Poco::NumberFormatter::format(Platform::SystemInfo::currentThreadId());
}

} // namespace

// ---- Object and start-up --------------------------------------------------------------------

// Poco's session factory keeps its connectors under a process-wide lock.
VudIvaConf::RegistroConector::RegistroConector()
{
    const Platform::ForkHandlers::Section secao;
    Poco::Data::SQLite::Connector::registerConnector();
}

VudIvaConf::RegistroConector::~RegistroConector()
{
    const Platform::ForkHandlers::Section secao;
    Poco::Data::SQLite::Connector::unregisterConnector();
}

namespace {

// The store, made once. Not a function's static: its making opens the database, waits for other
// processes' locks and writes, and a static's making is one fork section whole, which a fork
// would wait for. A child forked while another thread makes it makes its own (the C library's
// once runs again in a child).
std::once_flag g_lojaFeita;
VudIvaConf* g_loja = nullptr;

// Made right after the store, and destroyed at the exit on purpose: it marks the process's end
// and closes the way to the database library; the store itself stays for the threads that
// still use it.
struct FimDoProcesso {
    ~FimDoProcesso()
    {
        g_processoTerminando.store(true);
        fechaOBancoNaSaida();
    }
};

} // namespace

VudIvaConf& VudIvaConf::getInstance(bool)
{
    std::call_once(g_lojaFeita, [] {
        auto* feita = new VudIvaConf;
        Platform::ForkHandlers::addGuard(feita->clientesMutex_);
        QOR_EXIT_TIME_DESTRUCTOR_BEGIN
        static FimDoProcesso fim;
        QOR_EXIT_TIME_DESTRUCTOR_END
        g_loja = feita;
    });
    return *g_loja;
}

bool VudIvaConf::processoTerminando()
{
    return g_processoTerminando.load();
}

VudIvaConf::VudIvaConf()
{
    Poco::Logger& log = loggerDe("VudIvaConf");
    poco_information(log, "Inicializando configuração do VudIva.");
    // SQLite's threading mode is left as the library was built (serialised on this system):
    // the store lives in host processes that use SQLite themselves, and each thread of the
    // store has its own connection anyway.
    virtualizado_ = Util::isVirtualizationEnabled();
    arquivoBanco_ = dbPath();
    configureLog();
    guardaDiarioAlheioSeHouver(arquivoBanco_, loggerDe("resetaConfiguracoes"));
    MigracaoPreV410::executarSeNecessario(arquivoBanco_);
    criaBancoSeFaltar();
    fechaBancoAOutrosUsuarios();
    verificaVersao();
    try {
        removerTokensVencidos();
    } catch (const std::exception&) {
        // A store another process holds busy: the expired tokens go at a later start, and the
        // process (a renewal's own, say) does what it came for. The cause is logged.
    }
    // Only a store made whole stays, and is never destroyed.
    g_mutexClientes = &clientesMutex_;
}

void VudIvaConf::fechaBancoAOutrosUsuarios() const
{
    if (virtualizado_)
        return;
    try {
        Platform::PrivateFiles::secure(arquivoBanco_);
    } catch (const Platform::PlatformError& e) {
        Poco::Logger& log = loggerDe("VudIvaConf");
        poco_warning(log, "Banco de dados não restrito ao usuário: " + arquivoBanco_ + ": " + e.what());
    }
}

void VudIvaConf::criaBancoSeFaltar()
{
    const auto falta = [this] {
        const Poco::File banco(arquivoBanco_);
        return !banco.exists() || banco.getSize() == 0;
    };
    if (!falta())
        return;
    TravaDoBanco trava(loggerDe("resetaConfiguracoes"));
    guardaDiarioAlheio(arquivoBanco_, loggerDe("resetaConfiguracoes"));
    if (!falta())
        return;
    resetaConfiguracoes();
}

VudIvaConf::~VudIvaConf()
{
    std::mutex* proprio = &clientesMutex_;
    g_mutexClientes.compare_exchange_strong(proprio, nullptr);
    sessionPool_.reset();
    portalWs_.reset();
    kmsService_.reset();
}

std::string VudIvaConf::diretorioConfig()
{
    std::string base;
    try {
        base = Platform::Locations::userDataDir();
    } catch (const Platform::PlatformError& e) {
        Poco::Logger& log = loggerDe("diretorioConfig");
        poco_fatal(log, std::string("!SHGetFolderPathW CSIDL_LOCAL_APPDATA: ") + e.what());
        throw ExcecaoSistema(0);
    }
    return diretorioConfig(base);
}

std::string VudIvaConf::diretorioConfig(const std::string& dadosDoUsuario)
{
    std::string pasta = dadosDoUsuario;
    for (const char* propriedade : {"DIR_EMPRESA_WIN", "DIR_APP_WIN"}) {
        const std::string nome = InstallConf::getValue(propriedade);
        if (!nome.empty())
            pasta = Platform::Locations::join(pasta, nome);
    }
    return pasta + "/";
}

std::string VudIvaConf::dbPath() const
{
    return diretorioConfig() + "db.db";
}

std::string VudIvaConf::uninitializedBdPath()
{
    return InstallConf::configPath() + "/resources/db.db";
}

std::string VudIvaConf::cacertFilePath()
{
    return InstallConf::configPath() + "/cacerts.pem";
}

void VudIvaConf::preparaTransporte() noexcept
{
    try {
        Web::TransporteHttps::preparaProcesso(cacertFilePath());
    } catch (...) {
    }
}

bool VudIvaConf::iNetCacheVirtualized() const
{
    return virtualizado_;
}

void VudIvaConf::resetaConfiguracoes()
{
    Poco::Logger& log = loggerDe("resetaConfiguracoes");
    poco_information(log, "Criando/Resetando banco de dados.");

    // The new database is made complete beside the old one and then takes its place in one
    // rename: other processes see either the old file or the whole new one, sessions open on
    // the old file keep a consistent (unlinked) file, and a failure leaves nothing behind.
    const std::string destino = arquivoBanco_;
    const std::string novo = destino + sufixoTemporario();
    KMS::Util::copiaArquivo(uninitializedBdPath(), novo, true);
    const Poco::File copia(novo);
    std::string falha;
    if (copia.exists()) {
        try {
            // The database is the user's alone, whatever mode the installed template has; closed
            // before anything of the user is written to it.
            Platform::PrivateFiles::secure(novo);
        } catch (const Platform::PlatformError& e) {
            falha = std::string(": ") + e.what();
        }
    }
    if (!falha.empty() || !copia.exists() || copia.getSize() == 0) {
        poco_error(log, "Modelo do banco de dados não copiado: " + uninitializedBdPath() + falha);
        std::error_code ignorado;
        std::filesystem::remove(novo, ignorado);
        throw ExcecaoConfigErroCriarArquivoConf("Erro ao criar arquivo de configuração",
                                                "conf.erro.arquivo.criar", 0);
    }

    // A missing database is created only where none appeared meanwhile: when another process
    // started at the same moment and got there first, its database is the user's and this copy
    // goes. An empty file or a newer database is replaced.
    const bool substitui = Poco::File(destino).exists();
    const auto publica = [&] {
        bool colocado = true;
        try {
            if (substitui)
                std::filesystem::rename(novo, destino);
            else
                colocado = Platform::moveIfAbsent(novo, destino);
        } catch (const std::exception& e) {
            throw Poco::FileException("Banco de dados não colocado em " + destino, e.what());
        }
        if (!colocado) {
            poco_information(log, "Banco de dados criado por outro processo em paralelo.");
            std::error_code ignorado;
            std::filesystem::remove(novo, ignorado);
        }
        ++g_geracaoBanco;
    };
    if (virtualizado_) {
        // The defaults cannot be written; the copied template stays for the next start.
        publica();
        inicializaValoresPadrao();
        return;
    }
    try {
        EscritaNoArquivoNovo escrita(arquivoBanco_, novo);
        Interno::identificaBanco(getDbSession(), log);
        inicializaValoresPadrao();
    } catch (...) {
        std::error_code ignorado;
        std::filesystem::remove(novo, ignorado);
        throw;
    }
    publica();
}

// ---- Sessions -------------------------------------------------------------------------------

VudIvaConf::SessaoPtr VudIvaConf::getDbSession() const
{
    SessaoDaThread* const slot = slotDaThread();
    if (slot == nullptr)
        throw ExcecaoConfig("Sessão do banco de dados recusada: a thread já encerra");
    if (operacoesRecusadas())
        throw ExcecaoConfig("Sessão do banco de dados recusada: o processo está terminando");
    SessaoDaThread& t = *slot;
    const unsigned geracao = g_geracaoBanco.load();
    SessaoDaThread anterior;
    {
        std::lock_guard<std::mutex> trava(g_mutexSessoes);
        if (t.sessao) {
            const bool outroArquivo = t.arquivo != arquivoBanco_ || t.somenteLeitura != virtualizado_;
            const bool substituido = t.geracao != geracao && !t.sessao->isTransaction();
            if (!outroArquivo && !substituido)
                return t.sessao;
            std::swap(anterior, t);
        }
    }
    SessaoDaThread nova;
    nova.sessao = abreSessao(arquivoBanco_, virtualizado_);
    nova.arquivo = arquivoBanco_;
    nova.somenteLeitura = virtualizado_;
    nova.geracao = geracao;
    nova.banco = Poco::Data::SQLite::Utility::dbHandle(*nova.sessao);
    nova.arquivoDoBanco = Interno::arquivoDoBanco(nova.banco);
    std::lock_guard<std::mutex> trava(g_mutexSessoes);
    t = nova;
    return nova.sessao;
}

namespace Interno {

OperacaoNoBanco::OperacaoNoBanco()
{
    if (t_operacoesAbertas > 0) {
        ++t_operacoesAbertas;
        return;
    }
    // Counted only once it is let in: a refusal, or a failure to make the record, leaves the
    // thread's next operation the outermost.
    OperacoesNoBanco& o = g_operacoes.get();
    std::lock_guard<std::mutex> trava(o.m);
    if (o.recusadas)
        throw ExcecaoConfig("Operação do banco de dados recusada: o processo está terminando");
    ++o.dentro;
    t_operacaoContadaEm = &o;
    t_operacoesAbertas = 1;
}

OperacaoNoBanco::~OperacaoNoBanco()
{
    if (--t_operacoesAbertas > 0)
        return;
    OperacoesNoBanco* const contada = std::exchange(t_operacaoContadaEm, nullptr);
    // A record made anew by a fork counts none of the operations begun before it.
    if (contada == nullptr || contada != g_operacoes.made())
        return;
    std::lock_guard<std::mutex> trava(contada->m);
    --contada->dentro;
    if (contada->recusadas)
        contada->saiu.notify_all();
}

namespace {

// The database's change counter, read through the connection's own file handle without taking
// a lock. In rollback-journal mode every commit of any connection or process writes a new value
// into the header, so an unchanged counter means nothing was committed since it was read; a read
// that races a commit at worst sees a changed value and reads the store again. A database in
// write-ahead-log mode keeps the counter still, and gives -1: nothing is kept there.
// (A lock-taking check, as "PRAGMA data_version" is, costs eight system calls per read.)
std::int64_t versaoDosDados(sqlite3_file* arquivo)
{
    if (arquivo == nullptr || arquivo->pMethods == nullptr)
        return -1;
    // Bytes 18 and 19: the write and read format versions, 1 for rollback journal, 2 for WAL.
    // Bytes 24 to 27: the change counter, big-endian.
    unsigned char cabecalho[10];
    if (arquivo->pMethods->xRead(arquivo, cabecalho, sizeof cabecalho, 18) != SQLITE_OK)
        return -1;
    if (cabecalho[0] != 1 || cabecalho[1] != 1)
        return -1;
    return static_cast<std::int64_t>(cabecalho[6]) << 24 | cabecalho[7] << 16 | cabecalho[8] << 8 | cabecalho[9];
}

} // namespace

sqlite3_file* arquivoDoBanco(sqlite3* banco)
{
    sqlite3_file* arquivo = nullptr;
    if (sqlite3_file_control(banco, "main", SQLITE_FCNTL_FILE_POINTER, &arquivo) != SQLITE_OK)
        return nullptr;
    return arquivo;
}

void identificaBanco(const std::shared_ptr<Poco::Data::Session>& sessao, Poco::Logger& log) noexcept
{
    try {
        Platform::RollbackJournal::identify(Poco::Data::SQLite::Utility::dbHandle(*sessao));
    } catch (const std::exception& e) {
        poco_warning(log, std::string("Identidade do banco de dados não gravada: ") + e.what());
    } catch (...) {
    }
}

namespace {

// How deep the calling thread is in VudIvaConf::UmaOperacao, and whether the database was
// checked since the outermost one began; plain values, destroyed with nothing.
thread_local int t_profundidadeOperacao = 0;
thread_local bool t_verificadoNaOperacao = false;

} // namespace

LeiturasGuardadas* leiturasGuardadas(const std::shared_ptr<Poco::Data::Session>& sessao)
{
    SessaoDaThread* const slot = slotDaThread();
    if (slot == nullptr)
        return nullptr;
    SessaoDaThread& t = *slot;
    sqlite3* banco = nullptr;
    sqlite3_file* arquivo = nullptr;
    {
        std::lock_guard<std::mutex> trava(g_mutexSessoes);
        if (!sessao || t.sessao != sessao)
            return nullptr;
        banco = t.banco;
        arquivo = t.arquivoDoBanco;
    }
    if (sessao->isTransaction())
        return nullptr;
    if (banco == nullptr)
        banco = Poco::Data::SQLite::Utility::dbHandle(*sessao);
    if (arquivo == nullptr)
        arquivo = arquivoDoBanco(banco);
    const std::int64_t alteracoes = sqlite3_total_changes64(banco);
    LeiturasGuardadas& leituras = t.leituras;
    if (t_verificadoNaOperacao && leituras.versaoDados >= 0 && alteracoes == leituras.alteracoes)
        return &leituras;
    const std::int64_t versao = versaoDosDados(arquivo);
    if (versao < 0) {
        leituras.valores.clear();
        leituras.versaoDados = -1;
        return nullptr;
    }
    if (versao != leituras.versaoDados || alteracoes != leituras.alteracoes) {
        leituras.valores.clear();
        leituras.versaoDados = versao;
        leituras.alteracoes = alteracoes;
    }
    t_verificadoNaOperacao = t_profundidadeOperacao > 0;
    return &leituras;
}

} // namespace Interno

void liberaSessaoDaThread()
{
    descartaSessaoDaThread();
}

void liberaSessoesDasThreads()
{
    std::vector<VudIvaConf::SessaoPtr> fechadas;
    std::set<SessaoDaThread*>& sessoes = sessoesDasThreads();
    std::lock_guard<std::mutex> trava(g_mutexSessoes);
    for (SessaoDaThread* sessao : sessoes) {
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

VudIvaConf::SessaoPtr VudIvaConf::sessaoOuDaThread(const SessaoPtr& sessao) const
{
    return sessao ? sessao : getDbSession();
}

void VudIvaConf::resetSessionPool()
{
    sessionPool_.reset();
}

bool VudIvaConf::escritaBloqueada(Poco::Logger& logger) const
{
    if (!virtualizado_)
        return false;
    poco_notice(logger, kNotaVirtualizado);
    return true;
}

// ---- Log ------------------------------------------------------------------------------------

void VudIvaConf::configureLog()
{
    // The data folder holds the database with the service addresses and the log with what the
    // user signed: closed to the other users of the machine, whatever the umask.
    Poco::Path pasta(diretorioConfig());
    criaPastaPrivada(pasta.toString());

    // A host process that set up its own root channel keeps it, with its level, and the core's
    // lines go there.
    if (!g_canalDoCore || Poco::Logger::root().getChannel().get() != g_canalDoCore.get())
        return;
    if (virtualizado_) {
        g_canalDoCore->defineDestino(Poco::AutoPtr<DestinoDoLog>());
        return;
    }

    Poco::Path arquivo(pasta);
    arquivo.pushDirectory("log");
    criaPastaPrivada(arquivo.toString());

    const std::tm local = Platform::Clock::localFields(std::time(nullptr)).value_or(std::tm{});
    char carimbo[32];
    std::snprintf(carimbo, sizeof carimbo, "%.2d%.2d%.2d%.2d%.2d%.2d", local.tm_year % 100, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    arquivo.setFileName("vudiva_" + Poco::NumberFormatter::format(Poco::Process::id()) + "_" +
                        Poco::NumberFormatter::format(Platform::SystemInfo::currentThreadId()) + "_" + carimbo);
    arquivo.setExtension("log");
    try {
        Platform::PrivateFiles::secure(arquivo.toString());
    } catch (const Platform::PlatformError&) {
        // The file channel reports a log file it cannot open.
    }

    Poco::AutoPtr<Poco::FileChannel> canalArquivo(new Poco::FileChannel);
    Poco::AutoPtr<Poco::PatternFormatter> formato(new Poco::PatternFormatter);
    formato->setProperty("pattern", kPadraoLinhaLog);
    canalArquivo->setProperty("path", arquivo.toString());
    canalArquivo->setProperty("rotation", "daily");
    canalArquivo->setProperty("archive", "timestamp");
    // Built whole before it is published: the threads that log meanwhile see the old
    // destination or this one.
    g_canalDoCore->defineDestino(Poco::AutoPtr<DestinoDoLog>(new DestinoDoLog(formato, canalArquivo)));
    Qor::defineCanalQueAssume(g_canalDoCore.get(), &CanalDoCore::entrega);
    arquivoLog_ = arquivo;
}

std::string VudIvaConf::logPath() const
{
    const std::string caminho = arquivoLog_.toString();
    if (arquivoLog_.getFileName().empty())
        return "";
    const std::size_t fim = caminho.find_last_of('/');
    return fim == std::string::npos ? caminho : caminho.substr(0, fim);
}

std::string VudIvaConf::obtemConteudoLog() const
{
    if (arquivoLog_.getFileName().empty())
        return "";
    descarregaLog();
    const std::vector<unsigned char> bytes = ByteArray::readFileBytes(arquivoLog_.toString());
    return std::string(bytes.begin(), bytes.end());
}

int VudIvaConf::nivelLog()
{
    Poco::Logger& raiz = Poco::Logger::root();
    // The root logger keeps its level when the store writes no log: its channel drops the lines.
    if (g_canalDoCore && g_canalDoCore->calado() && raiz.getChannel().get() == g_canalDoCore.get())
        return 0;
    return raiz.getLevel();
}

bool VudIvaConf::ehRaizDoLogDoCore(const Poco::Logger& logger)
{
    return &logger == &Poco::Logger::root();
}

void VudIvaConf::registraLogDeOutroModulo(const std::string& fonte, const std::string& texto, int prioridade,
                                          const char* arquivo, int linha)
{
    // A priority outside Poco's eight cannot be formatted; such a line is dropped.
    if (prioridade < Poco::Message::PRIO_FATAL || prioridade > Poco::Message::PRIO_TRACE)
        return;
    try {
        Poco::Message mensagem(fonte, texto, static_cast<Poco::Message::Priority>(prioridade), arquivo, linha);
        Poco::Logger::root().log(mensagem);
    } catch (...) {
    }
}

VudIvaConf::UmaOperacao::UmaOperacao()
{
    ++Interno::t_profundidadeOperacao;
}

VudIvaConf::UmaOperacao::~UmaOperacao()
{
    if (--Interno::t_profundidadeOperacao == 0)
        Interno::t_verificadoNaOperacao = false;
}

void VudIvaConf::escreveLogEmSegundoPlano()
{
    FilaDoLog::daProcesso().emSegundoPlano();
}

void VudIvaConf::descarregaLog(bool encerraEscritor)
{
    if (encerraEscritor)
        FilaDoLog::daProcesso().encerra();
    else
        FilaDoLog::daProcesso().descarrega();
}

VudIvaConf::LinhasJuntas::LinhasJuntas()
{
    ++t_profundidadeLinhas;
}

VudIvaConf::LinhasJuntas::~LinhasJuntas()
{
    if (--t_profundidadeLinhas == 0)
        CanalDoCore::escreveLinhasJuntas();
}

} // namespace Qor::KMS::Conf
