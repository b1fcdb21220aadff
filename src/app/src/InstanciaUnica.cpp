/*
 * Lets one manager run per customisation: the first process holds a named lock, and a later one
 * asks it over a channel to show its window, then gives up. The expected order is tentaAdquirir,
 * registraJanelaPrincipal once the window exists, and libera at the end. The lock, the channel and
 * the window pointer are shared between threads under one mutex.
 */
#include <Qor/KMS/InstanciaUnica.h>

#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/Platform/InstanceChannel.h>
#include <Qor/Platform/NamedLock.h>
#include <Qor/Platform/PlatformError.h>

#include <Poco/Logger.h>

#include <gtk/gtk.h>

#include <memory>
#include <mutex>

namespace Qor::KMS {

namespace {

std::mutex g_mutex;
std::unique_ptr<Platform::NamedLock> g_trava;
std::unique_ptr<Platform::InstanceChannel> g_canal;
// Not owned. It is null before registration and after libera, so a focus request that arrives late
// finds no window and does nothing.
GtkWidget* g_janela = nullptr;

std::string nomeMensagem()
{
    // With the identifier "abc" this gives "Qor.KmsDesktop.abc.ShowMainWindow"; the lock uses the
    // same base with ".SingleInstance".
    return InstanciaUnica::nomeBaseInstancia() + ".ShowMainWindow";
}

void apresentaJanela()
{
    std::lock_guard<std::mutex> l(g_mutex);
    if (g_janela) {
        Poco::Logger::get("Qor::KMS::InstanciaUnica::filtroMensagemMostrarJanela")
            .information("Mensagem de foco recebida de outra instância; chamando gtk_window_present()");
        gtk_window_present(GTK_WINDOW(g_janela));
    }
}

} // namespace

std::string InstanciaUnica::nomeBaseInstancia()
{
    // Read once, at the first call, so the lock and the channel keep matching names for the life
    // of the process.
    static const std::string base = "Qor.KmsDesktop." + Conf::InstallConf::getValue("CUSTOMIZACAO_ID");
    return base;
}

// False means another instance holds the lock. A platform error answers true, so the manager still
// starts, but without holding the lock.
bool InstanciaUnica::tentaAdquirir()
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::InstanciaUnica::tentaAdquirir");
    std::unique_ptr<Platform::NamedLock> trava;
    try {
        trava = Platform::NamedLock::open(nomeBaseInstancia() + ".SingleInstance");
        if (!trava->try_lock()) {
            log.information("Instância já em execução; solicitando foco da janela existente (msg=" + nomeMensagem()
                            + ")");
            Platform::InstanceChannel::open(nomeMensagem())->notify();
            return false;
        }
    } catch (const Platform::PlatformError& e) {
        log.error("Falha ao criar mutex de instância única (GetLastError=" + std::to_string(e.code()) + ")");
        return true;
    }
    log.information("Lock de instância única adquirido (mutex criado)");
    std::lock_guard<std::mutex> l(g_mutex);
    g_trava = std::move(trava);
    return true;
}

void InstanciaUnica::registraAoSolicitarFoco(std::function<void()> acao)
{
    std::unique_ptr<Platform::InstanceChannel> canal;
    try {
        canal = Platform::InstanceChannel::open(nomeMensagem());
        canal->listen(std::move(acao));
    } catch (const std::exception& e) {
        Poco::Logger::get("Qor::KMS::InstanciaUnica::registraJanelaPrincipal")
            .warning(std::string("Não foi possível atender a outras instâncias: ") + e.what());
        return;
    }
    // Declared outside the block so that the old channel is destroyed after g_mutex is released,
    // in case its action needs that mutex.
    std::unique_ptr<Platform::InstanceChannel> antigo;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        antigo = std::move(g_canal);
        g_canal = std::move(canal);
    }
}

void InstanciaUnica::registraJanelaPrincipal(GtkWidget* janela)
{
    {
        std::lock_guard<std::mutex> l(g_mutex);
        // Set before listening starts, so that the first request already finds the window.
        g_janela = janela;
    }
    // The request arrives on the channel's thread; the window belongs to the GTK main loop.
    registraAoSolicitarFoco([] { Plugin::CallbackGtk::posta(apresentaJanela); });
}

void InstanciaUnica::libera()
{
    // Ownership moves out under the mutex and the closing happens outside it. A second call finds
    // everything empty and does nothing.
    std::unique_ptr<Platform::InstanceChannel> canal;
    std::unique_ptr<Platform::NamedLock> trava;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        canal = std::move(g_canal);
        trava = std::move(g_trava);
        g_janela = nullptr;
    }
    canal.reset(); // stops answering before the lock is free for the next instance
    if (trava)
        trava->unlock();
}

} // namespace Qor::KMS
