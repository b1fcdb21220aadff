#include "CamadaDoBanco.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/RollbackJournal.h>

#include <Poco/AutoPtr.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/SQLite/SessionImpl.h>
#include <Poco/Data/SQLite/Utility.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <sqlite3.h>
#include <thread>

namespace Qor::KMS::Conf::Interno {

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
    if (VudIvaConf::processoTerminando())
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

} // namespace

// The file the store's layer watches: SQLite's Unix file itself.
sqlite3_file* arquivoDaCamadaUnix(sqlite3_file* arquivo)
{
    return arquivo != nullptr && arquivo->pMethods == &kMetodosVigiados ? real(arquivo) : arquivo;
}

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

} // namespace Qor::KMS::Conf::Interno
