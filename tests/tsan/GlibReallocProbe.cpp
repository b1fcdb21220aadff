// A race of ours beside GLib that scripts/tsan-dialogs.supp must leave reported: a task reads the
// block of a GLib array while the loop's callback grows the array, so GLib reallocates (moves and
// frees) the block the task still reads. Under ThreadSanitizer it ends with the report.

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

GPtrArray* tabela;
// The probe's steps, relaxed: nothing the checker could take for an order between the threads.
std::atomic<int> passo{0};

// Kept, so that the read is not optimised away.
volatile gpointer lido;

[[gnu::noinline]] void leDaTarefa(gpointer* bloco)
{
    lido = bloco[0];
}

gboolean cresceNoLaco(gpointer laco)
{
    if (passo.load(std::memory_order_relaxed) == 0)
        return G_SOURCE_CONTINUE;
    for (int i = 0; i < 64; ++i)
        g_ptr_array_add(tabela, nullptr);
    passo.store(2, std::memory_order_relaxed);
    g_main_loop_quit(static_cast<GMainLoop*>(laco));
    return G_SOURCE_REMOVE;
}

} // namespace

int main()
{
    tabela = g_ptr_array_new();
    g_ptr_array_add(tabela, tabela);
    GMainLoop* laco = g_main_loop_new(nullptr, FALSE);
    std::thread tarefa([] {
        gpointer* bloco = tabela->pdata;
        leDaTarefa(bloco);
        passo.store(1, std::memory_order_relaxed);
        while (passo.load(std::memory_order_relaxed) != 2)
            std::this_thread::yield();
        leDaTarefa(bloco);
    });
    g_idle_add(cresceNoLaco, laco);
    g_main_loop_run(laco);
    tarefa.join();
    g_main_loop_unref(laco);
    g_ptr_array_free(tabela, TRUE);
    std::puts("no report");
}
