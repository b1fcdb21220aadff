#include "FilaDoLog.h"

#include <Qor/Platform/FatalSignals.h>
#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/NoDestructor.h>
#include <Qor/Platform/ThisProcess.h>
#include <Qor/Platform/Threads.h>

#include <Poco/FileChannel.h>

#include <chrono>
#include <new>
#include <string>
#include <system_error>

namespace Qor::KMS::Conf {

namespace {

// How long the queue's thread lets lines gather before it writes them: one wake-up of that
// thread per interval however many lines come, and no more than this lost when a host dies
// without a crash handler.
constexpr std::chrono::milliseconds kAgrupamento{50};
// A burst of this many lines is written at once.
constexpr std::size_t kMaximoAgrupado = 4096;
// A text this long is written without waiting for the rest of its lot: one write under the
// write guard, which a fork waits for, stays short whatever the lot.
constexpr std::size_t kTextoPorEscrita = 64 * 1024;
// How long the crash path waits for the queue's thread.
constexpr int kEsperaNoSinalMs = 1000;
constexpr int kPassoNoSinalMs = 5;

// Never destroyed: a static object that logs in its destructor may run after any other.
FilaDoLog* g_fila = nullptr;

// Ends the queue's thread when the process exits or keyhub is unloaded; the lines that come
// later are written by their callers. Destroyed at the exit on purpose: it destroys nothing, the
// queue itself stays (g_fila), and the thread it ends holds nothing of what the exit destroys.
QOR_EXIT_TIME_DESTRUCTOR_BEGIN
struct EncerraNaSaida {
    ~EncerraNaSaida()
    {
        if (g_fila != nullptr)
            g_fila->encerra();
    }
} g_encerraNaSaida;
QOR_EXIT_TIME_DESTRUCTOR_END

} // namespace

FilaDoLog& FilaDoLog::daProcesso()
{
    static FilaDoLog* const fila = [] {
        g_fila = new FilaDoLog;
        return g_fila;
    }();
    return *fila;
}

FilaDoLog::FilaDoLog()
{
    Platform::ForkHandlers::add(&antesDoFork, &depoisDoForkNoPai, &depoisDoForkNoFilho);
    Platform::ForkHandlers::addGuard(escrita_);
    Platform::ForkHandlers::addGuard(mutex_);
}

bool FilaDoLog::enfileira(LinhaDoLog* linhas, std::size_t quantas)
{
    std::unique_lock<std::mutex> trava(mutex_);
    if (!segundoPlano_)
        return false;
    const bool avisa = pendentes_.empty() || pendentes_.size() + quantas >= kMaximoAgrupado;
    for (std::size_t i = 0; i < quantas; ++i)
        pendentes_.push_back(std::move(linhas[i]));
    naFila_ += quantas;
    trava.unlock();
    if (avisa)
        aviso_.notify_one();
    return true;
}

void FilaDoLog::escreve(std::vector<LinhaDoLog>& linhas) noexcept
{
    try {
        if (!linhas.empty() && !enfileira(linhas.data(), linhas.size())) {
            std::lock_guard<std::mutex> vez(vez_);
            grava(linhas.data(), linhas.size());
        }
    } catch (...) {
    }
    linhas.clear();
}

void FilaDoLog::escreve(LinhaDoLog&& linha) noexcept
{
    try {
        if (!enfileira(&linha, 1)) {
            std::lock_guard<std::mutex> vez(vez_);
            grava(&linha, 1);
        }
    } catch (...) {
    }
}

void FilaDoLog::emSegundoPlano()
{
    // Opened before the queue's lock, which a fork's prepare takes: startThread's own section
    // waits for a fork in progress.
    Platform::ForkHandlers::Section semFork;
    std::lock_guard<std::mutex> trava(mutex_);
    if (segundoPlano_)
        return;
    try {
        parar_ = false;
        escritor_ = new std::thread(Platform::startThread([this] { trabalha(); }));
        segundoPlano_ = true;
    } catch (const std::system_error&) {
        // Without a thread of its own the queue goes on writing on its callers' threads.
    }
}

void FilaDoLog::trabalha()
{
    std::unique_lock<std::mutex> trava(mutex_);
    for (;;) {
        aviso_.wait(trava, [this] { return parar_ || !pendentes_.empty(); });
        if (parar_)
            return;
        aviso_.wait_for(trava, kAgrupamento,
                        [this] { return parar_ || pendentes_.size() >= kMaximoAgrupado; });
        trava.unlock();
        descarrega();
        trava.lock();
    }
}

void FilaDoLog::descarrega() noexcept
{
    std::lock_guard<std::mutex> vez(vez_);
    {
        std::lock_guard<std::mutex> trava(mutex_);
        lote_.swap(pendentes_);
    }
    grava(lote_.data(), lote_.size());
    naFila_ -= lote_.size();
    lote_.clear();
}

void FilaDoLog::encerra() noexcept
{
    std::thread* escritor = nullptr;
    {
        std::vector<LinhaDoLog> lote;
        std::lock_guard<std::mutex> vez(vez_);
        {
            std::lock_guard<std::mutex> trava(mutex_);
            if (!segundoPlano_)
                return;
            segundoPlano_ = false;
            parar_ = true;
            lote.swap(pendentes_);
            escritor = escritor_;
            escritor_ = nullptr;
        }
        grava(lote.data(), lote.size());
        naFila_ -= lote.size();
    }
    aviso_.notify_all();
    if (escritor != nullptr) {
        // The process's exit may run on the queue's own thread: it is left, not joined.
        Platform::joinUnlessCalling(*escritor);
        delete escritor;
    }
}

void FilaDoLog::fecha(DestinoDoLog& destino) noexcept
{
    std::lock_guard<std::mutex> escrita(escrita_);
    try {
        destino.arquivo->close();
    } catch (...) {
    }
}

void FilaDoLog::fechaAosFilhos(DestinoDoLog& destino)
{
    // Poco's file channel opens its file without O_CLOEXEC: each file it opens (the first, then
    // one per rotation) is marked once, right after the write that opened it.
    auto* const arquivo = dynamic_cast<Poco::FileChannel*>(destino.arquivo.get());
    if (arquivo == nullptr)
        return;
    const Poco::Timestamp::TimeVal abertoEm = arquivo->creationDate().epochMicroseconds();
    if (abertoEm == destino.abertoEm)
        return;
    destino.abertoEm = abertoEm;
    Platform::ThisProcess::keepFromChildren(arquivo->getProperty("path"));
}

void FilaDoLog::aguardaNoSinal() noexcept
{
    FilaDoLog* const fila = g_fila;
    if (fila == nullptr)
        return;
    for (int esperado = 0; esperado < kEsperaNoSinalMs && fila->naFila_.load() != 0; esperado += kPassoNoSinalMs)
        Platform::FatalSignals::sleepFor(kPassoNoSinalMs);
}

void FilaDoLog::grava(LinhaDoLog* linhas, std::size_t quantas) noexcept
{
    DestinoDoLog* destino = nullptr;
    std::string texto;
    // A line that cannot be written (the log folder was removed, the disk is full) is lost,
    // and so is the rest of its write. Called under escrita_.
    const auto escreveTexto = [&] {
        if (destino != nullptr && !texto.empty()) {
            destino->arquivo->log(Poco::Message("", texto, Poco::Message::PRIO_INFORMATION));
            fechaAosFilhos(*destino);
        }
        texto.clear();
    };
    try {
        std::string formatada;
        for (std::size_t i = 0; i < quantas; ++i) {
            {
                std::lock_guard<std::mutex> escrita(escrita_);
                LinhaDoLog& linha = linhas[i];
                if (linha.destino.get() != destino) {
                    escreveTexto();
                    destino = linha.destino.get();
                }
                formatada.clear();
                destino->formato->format(linha.mensagem, formatada);
                if (!texto.empty())
                    texto += '\n';
                texto += formatada;
                if (texto.size() >= kTextoPorEscrita)
                    escreveTexto();
            }
            cedeAoFork();
        }
        std::lock_guard<std::mutex> escrita(escrita_);
        escreveTexto();
    } catch (...) {
    }
}

void FilaDoLog::cedeAoFork()
{
    if (forksPedidos_.load(std::memory_order_acquire) == 0)
        return;
    // The fork's prepare takes escrita_ and then mutex_: taking this one first, the writer lets
    // go of it in the wait, and comes back once the fork is over.
    std::unique_lock<std::mutex> trava(mutex_);
    semFork_.wait(trava, [this] { return forksPedidos_.load(std::memory_order_acquire) == 0; });
}

void FilaDoLog::antesDoFork()
{
    if (g_fila == nullptr)
        return;
    // A writer between two lines gives way (cedeAoFork) rather than taking escrita_ again at
    // once: the fork waits for one line at most. Counted: the prepares of two threads' forks run
    // side by side, and the one that ends first leaves the other's ask standing.
    g_fila->forksPedidos_.fetch_add(1, std::memory_order_release);
    g_fila->escrita_.lock();
    g_fila->mutex_.lock();
}

void FilaDoLog::depoisDoForkNoPai()
{
    if (g_fila == nullptr)
        return;
    g_fila->forksPedidos_.fetch_sub(1, std::memory_order_release);
    g_fila->mutex_.unlock();
    g_fila->escrita_.unlock();
    g_fila->semFork_.notify_all();
}

void FilaDoLog::depoisDoForkNoFilho()
{
    if (g_fila == nullptr)
        return;
    // The queued lines are the parent's to write, and so is the lot a thread of the parent was
    // writing line by line (its text so far stayed with that thread): the parent's threads,
    // the queue's included, stayed there, and one of them may have held the turn.
    g_fila->pendentes_.clear();
    // That lot may be half emptied (its holder clears it under no lock of the fork's): set
    // aside, never destroyed here.
    Platform::ForkHandlers::setAsideInChild(g_fila->lote_.data());
    new (&g_fila->lote_) std::vector<LinhaDoLog>;
    g_fila->forksPedidos_.store(0);
    new (&g_fila->vez_) std::mutex;
    new (&g_fila->semFork_) std::condition_variable;
    g_fila->naFila_ = 0;
    g_fila->escritor_ = nullptr;
    g_fila->segundoPlano_ = false;
    g_fila->parar_ = false;
    // The parent's writer may have waited on it: a wait the child has no thread for stays in it.
    new (&g_fila->aviso_) std::condition_variable;
    g_fila->mutex_.unlock();
    g_fila->escrita_.unlock();
}

} // namespace Qor::KMS::Conf
