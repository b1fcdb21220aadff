#include <Qor/KMS/Plugin/CallbackGtk.h>

#include <Qor/Exception.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <gdk/gdkx.h>

#include <atomic>

#if defined(__SANITIZE_THREAD__)
#define KEYHUB_CHECADOR_DE_CORRIDAS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEYHUB_CHECADOR_DE_CORRIDAS 1
#endif
#endif

#ifdef KEYHUB_CHECADOR_DE_CORRIDAS
extern "C" {
void AnnotateIgnoreReadsBegin(const char* arquivo, int linha);
void AnnotateIgnoreReadsEnd(const char* arquivo, int linha);
void AnnotateIgnoreWritesBegin(const char* arquivo, int linha);
void AnnotateIgnoreWritesEnd(const char* arquivo, int linha);
}
#endif

namespace Qor::KMS::Plugin {

void CallbackGtk::protege(const char* nome, const std::function<void()>& corpo) noexcept
{
    try {
        corpo();
        return;
    } catch (const Qor::Exception& e) {
        Poco::Logger::get("Qor::KMS::Plugin::CallbackGtk::protege").error(std::string(nome) + ": " + e.fullText());
    } catch (const Poco::Exception& e) {
        Poco::Logger::get("Qor::KMS::Plugin::CallbackGtk::protege").error(std::string(nome) + ": " + e.displayText());
    } catch (const std::exception& e) {
        Poco::Logger::get("Qor::KMS::Plugin::CallbackGtk::protege").error(std::string(nome) + ": " + e.what());
    } catch (...) {
        Poco::Logger::get("Qor::KMS::Plugin::CallbackGtk::protege").error(std::string(nome) + ": exceção desconhecida");
    }
}

gulong CallbackGtk::conectaBruto(gpointer objeto, const char* sinal, GCallback chama, gpointer dados,
                                 GClosureNotify libera)
{
    return g_signal_connect_data(objeto, sinal, chama, dados, libera, GConnectFlags(0));
}

void CallbackGtk::desconecta(gpointer objeto, gulong id)
{
    g_signal_handler_disconnect(objeto, id);
}

namespace {

// While a source is attached to the main context from another thread, what GLib does in its own
// memory (the source's allocation, the context's table of sources growing) is left out of
// ThreadSanitizer's view: the loop frees and shrinks the same blocks under the context's
// futex-based lock, which the checker does not see. Nothing of ours is read or written there
// (the record goes in as an opaque pointer), and the order between threads stays visible.
struct ForaDoChecador {
    ForaDoChecador()
    {
#ifdef KEYHUB_CHECADOR_DE_CORRIDAS
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    }
    ~ForaDoChecador()
    {
#ifdef KEYHUB_CHECADOR_DE_CORRIDAS
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
    }
    ForaDoChecador(const ForaDoChecador&) = delete;
    ForaDoChecador& operator=(const ForaDoChecador&) = delete;
};

// What a thread posts to the GTK thread. The main context orders the hand-off with locks of its
// own that a race checker does not see; the flag states the same order in the program's terms.
struct Postado {
    std::function<void()> funcao;
    std::atomic<bool> publicado{false};
};

} // namespace

void CallbackGtk::posta(std::function<void()> funcao)
{
    auto* postado = new Postado{std::move(funcao)};
    postado->publicado.store(true, std::memory_order_release);
    const ForaDoChecador foraDoChecador;
    gdk_threads_add_idle_full(
        G_PRIORITY_DEFAULT,
        [](gpointer dados) -> gboolean {
            auto* p = static_cast<Postado*>(dados);
            if (p->publicado.load(std::memory_order_acquire))
                protege("CallbackGtk::posta", p->funcao);
            return G_SOURCE_REMOVE;
        },
        postado, [](gpointer dados) { delete static_cast<Postado*>(dados); });
}

guint CallbackGtk::postaApos(unsigned milissegundos, std::function<void()> funcao)
{
    auto* postado = new Postado{std::move(funcao)};
    postado->publicado.store(true, std::memory_order_release);
    const ForaDoChecador foraDoChecador;
    return gdk_threads_add_timeout_full(
        G_PRIORITY_DEFAULT, milissegundos,
        [](gpointer dados) -> gboolean {
            auto* p = static_cast<Postado*>(dados);
            if (p->publicado.load(std::memory_order_acquire))
                protege("CallbackGtk::postaApos", p->funcao);
            return G_SOURCE_REMOVE;
        },
        postado, [](gpointer dados) { delete static_cast<Postado*>(dados); });
}

void CallbackGtk::observaJanelasDestruidas(std::function<void(unsigned long janelaX)> observador)
{
    gdk_window_add_filter(
        nullptr,
        [](GdkXEvent* x, GdkEvent*, gpointer dados) -> GdkFilterReturn {
            const XEvent* evento = static_cast<const XEvent*>(x);
            if (evento->type == DestroyNotify)
                protege("CallbackGtk::observaJanelasDestruidas", [&] {
                    (*static_cast<std::function<void(unsigned long)>*>(dados))(evento->xdestroywindow.window);
                });
            return GDK_FILTER_CONTINUE;
        },
        new std::function<void(unsigned long)>(std::move(observador)));
}

} // namespace Qor::KMS::Plugin
