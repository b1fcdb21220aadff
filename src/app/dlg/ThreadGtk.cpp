#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/Platform/SystemInfo.h>

#include <Poco/TaskManager.h>

#include <glib.h>

#include <chrono>
#include <thread>

#include <exception>
#include <memory>

namespace Qor::KMS::Plugin {

bool ThreadGtk::atual()
{
    return Platform::SystemInfo::isMainThread();
}

void ThreadGtk::executa(const std::function<void()>& funcao)
{
    if (atual()) {
        funcao();
        return;
    }
    // Shared with the posted callback: the GTK thread may still hold it after this returns.
    struct Registro {
        std::function<void()> funcao;
        std::exception_ptr erro;
        Conclusao feito;
    };
    auto registro = std::make_shared<Registro>();
    registro->funcao = funcao;
    CallbackGtk::posta([registro] {
        try {
            registro->funcao();
        } catch (...) {
            registro->erro = std::current_exception();
        }
        registro->feito.sinaliza();
    });
    registro->feito.aguarda();
    if (registro->erro)
        std::rethrow_exception(registro->erro);
}

bool ThreadGtk::aguardaTarefas(Poco::TaskManager& tarefas, std::chrono::milliseconds limite)
{
    // The manager tells of a finished task before it drops it from its count, so the count is
    // looked at again after each short pause instead of after each notice.
    const bool gtk = atual();
    const auto inicio = std::chrono::steady_clock::now();
    while (tarefas.count() > 0) {
        // Compared in the limit's own unit: the default (no limit) would overflow in the
        // clock's nanoseconds and end the wait at once.
        if (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio) >= limite)
            return false;
        if (gtk) {
            while (g_main_context_pending(nullptr))
                g_main_context_iteration(nullptr, FALSE);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void Conclusao::sinaliza()
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        pronta_ = true;
    }
    cv_.notify_all();
    g_main_context_wakeup(nullptr);
}

void Conclusao::aguarda()
{
    if (ThreadGtk::atual()) {
        while (!sinalizada())
            g_main_context_iteration(nullptr, TRUE);
        return;
    }
    std::unique_lock<std::mutex> l(mutex_);
    cv_.wait(l, [this] { return pronta_; });
}

bool Conclusao::sinalizada() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return pronta_;
}

} // namespace Qor::KMS::Plugin
