#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace Poco {
class TaskManager;
}

namespace Qor::KMS::Plugin {

// The GTK thread is the process's first thread: it creates and owns every widget. A task of a
// pool, a Poco::Thread or a std::thread is never it.
class ThreadGtk {
public:
    ThreadGtk() = delete;

    static bool atual();

    // Runs the function on the GTK thread and returns once it has run, with what it threw; on
    // the GTK thread it runs at once. The caller must not hold a lock the GTK thread takes: the
    // GTK thread may need it before it gets to the function, and both would wait for good.
    static void executa(const std::function<void()>& funcao);

    // Waits until every task of the manager has ended, at most `limite`: true when none is
    // left. On the GTK thread its main context keeps running meanwhile, so that a task waiting
    // for a hand-off to it (a progress step, a message box) goes on and ends; elsewhere the
    // caller sleeps in short slices.
    static bool aguardaTarefas(Poco::TaskManager& tarefas,
                               std::chrono::milliseconds limite = std::chrono::milliseconds::max());
};

// An event that happens once. The GTK thread waits for it by dispatching its main context (so
// that hand-offs from the thread it waits for keep running); any other thread blocks.
class Conclusao {
public:
    void sinaliza();
    void aguarda();
    bool sinalizada() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool pronta_ = false;
};

} // namespace Qor::KMS::Plugin
