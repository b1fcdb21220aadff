#include <Qor/KMS/Plugin/CallbackGtk.h>

#include <Qor/Exception.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <gdk/gdkx.h>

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

void CallbackGtk::posta(std::function<void()> funcao)
{
    auto* f = new std::function<void()>(std::move(funcao));
    gdk_threads_add_idle_full(
        G_PRIORITY_DEFAULT,
        [](gpointer dados) -> gboolean {
            protege("CallbackGtk::posta", *static_cast<std::function<void()>*>(dados));
            return G_SOURCE_REMOVE;
        },
        f, [](gpointer dados) { delete static_cast<std::function<void()>*>(dados); });
}

guint CallbackGtk::postaApos(unsigned milissegundos, std::function<void()> funcao)
{
    auto* f = new std::function<void()>(std::move(funcao));
    return gdk_threads_add_timeout_full(
        G_PRIORITY_DEFAULT, milissegundos,
        [](gpointer dados) -> gboolean {
            protege("CallbackGtk::postaApos", *static_cast<std::function<void()>*>(dados));
            return G_SOURCE_REMOVE;
        },
        f, [](gpointer dados) { delete static_cast<std::function<void()>*>(dados); });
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
