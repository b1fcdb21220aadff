#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Conf/SessaoDaThread.h>

#include "CamadaDoBanco.h"
#include "DiarioDoBanco.h"
#include "FilaDoLog.h"
#include "SessoesDasThreads.h"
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
#include <Qor/Platform/FileInMaking.h>
#include <Qor/Platform/FileMoves.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/NoDestructor.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/PrivateFiles.h>
#include <Qor/Platform/ProcessRecord.h>
#include <Qor/Platform/ThreadObject.h>
#include <Qor/Platform/SystemInfo.h>

#include <Poco/AutoPtr.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/SessionPool.h>
#include <Poco/Data/SQLite/Connector.h>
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
#include <optional>
#include <filesystem>
#include <mutex>
#include <sqlite3.h>
#include <utility>
#include <vector>

namespace Qor::KMS::Conf {

using Interno::abreSessao;
using Interno::descartaSessaoDaThread;
using Interno::g_mutexClientes;
using Interno::g_mutexSessoes;
using Interno::guardaDiarioAlheio;
using Interno::guardaDiarioAlheioSeHouver;
using Interno::loggerDe;
using Interno::SessaoDaThread;
using Interno::slotDaThread;
using Interno::t_objetosDestruidos;

namespace {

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

// What a start killed while it made the database left beside it (the new file, its journal, its
// unfinished copy) goes once its maker is gone, as its lock shows (Platform::FileInMaking).
void removeSobrasDeCriacao(const std::string& banco, Poco::Logger& log) noexcept
{
    try {
        const std::size_t barra = banco.find_last_of('/');
        const std::string pasta = barra == std::string::npos ? "." : banco.substr(0, barra);
        const std::string prefixo = banco.substr(barra + 1) + ".novo-";
        for (const std::string& sobra : Platform::FileInMaking::removeAbandoned(pasta, prefixo))
            poco_information(log, "Sobra de uma criação interrompida do banco de dados removida: " + sobra);
    } catch (const std::exception& e) {
        poco_warning(log, std::string("Sobras de uma criação interrompida do banco de dados não removidas: ") +
                              e.what());
    }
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
    if (!virtualizado_)
        removeSobrasDeCriacao(arquivoBanco_, loggerDe("resetaConfiguracoes"));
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
    std::optional<Platform::FileInMaking> fazendo;
    try {
        fazendo.emplace(novo);
    } catch (const Platform::PlatformError& e) {
        // The cause rides on the error as well: where descriptors ran out, this line may find
        // none to reach the log, and the caller's, logged once the failed start let its own go,
        // still names it.
        const std::string causa = std::string("Banco de dados não criado: ") + e.what();
        poco_error(log, causa);
        throw ExcecaoConfigErroCriarArquivoConf("Erro ao criar arquivo de configuração (" + causa + ")",
                                                "conf.erro.arquivo.criar", 0);
    }
    std::string falha;
    try {
        // Nobody is asked: the lock held here is one a dialog's own process waits for at its
        // start. The caller gets the error, and the log says why.
        Platform::FileOperations::system()->copyFile(uninitializedBdPath(), novo);
    } catch (const Platform::PlatformError& e) {
        falha = std::string(": ") + e.what();
    }
    const Poco::File copia(novo);
    if (falha.empty() && copia.exists()) {
        try {
            // The database is the user's alone, whatever mode the installed template has; closed
            // before anything of the user is written to it.
            Platform::PrivateFiles::secure(novo);
        } catch (const Platform::PlatformError& e) {
            falha = std::string(": ") + e.what();
        }
    }
    if (!falha.empty() || !copia.exists() || copia.getSize() == 0) {
        const std::string causa = "Modelo do banco de dados não copiado: " + uninitializedBdPath() + falha;
        poco_error(log, causa);
        std::error_code ignorado;
        std::filesystem::remove(novo, ignorado);
        throw ExcecaoConfigErroCriarArquivoConf("Erro ao criar arquivo de configuração (" + causa + ")",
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

void esqueceOperacoesNoFilho()
{
    g_operacoes.forgetInChild();
}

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
