// The main window's list with many keys: a whole rebuild, until the window is drawn again, with
// the rows kept and with every row new, and a focus-in (every pre-authorisation indicator),
// beside a rebuild of an empty list in the same run. Run by hand under a display:
//   scripts/with-display build/bench/main_window [keys]
#include "GtkTest.h"
#include "ManyKeys.h"
#include "TestStore.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/QorTascorDlg.h>

#include <Poco/TaskManager.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace Qor;
using Qor::KMS::Plugin::QorTascorDlg;

namespace {

// Median of several runs, in milliseconds.
double mediana(int vezes, const std::function<void()>& f)
{
    std::vector<double> ms;
    for (int i = 0; i < vezes; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// A rebuild as the user sees it: the list rebuilt, laid out and the window drawn.
void reconstroiEVe(QorTascorDlg& janela)
{
    bool desenhou = false;
    const gulong id = g_signal_connect_after(janela.obtemJanela(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer f) -> gboolean {
        *static_cast<bool*>(f) = true;
        return FALSE;
    }), &desenhou);
    janela.reconstroiLista();
    gtk_widget_queue_draw(janela.obtemJanela());
    Test::GtkTest::iterateUntil([&] { return desenhou; });
    g_signal_handler_disconnect(janela.obtemJanela(), id);
    // Rows that came into view with the layout get their widgets before the next frame.
    Test::GtkTest::drain();
}

} // namespace

int main(int argc, char** argv)
{
    const int chaves = argc > 1 ? std::atoi(argv[1]) : 1000;
    Test::TestStore::install();
    Test::GtkTest::init();
    // The window's opening refresh has no service to reach here: it ends at once.
    KMS::Conf::VudIvaConf::getInstance(false).setUrlWs("https://127.0.0.1:9");

    Test::storeManyKeys(0);
    double vazia = 0;
    {
        QorTascorDlg janela;
        Test::GtkTest::iterateUntil([&] { return gtk_widget_get_sensitive(janela.botaoAtualiza()); });
        vazia = mediana(9, [&] { reconstroiEVe(janela); });
    }
    Test::storeManyKeys(chaves);
    QorTascorDlg janela;
    Test::GtkTest::iterateUntil([&] { return gtk_widget_get_sensitive(janela.botaoAtualiza()); });
    const std::size_t linhas = janela.itensCertificado().size();
    const double reconstrucao = mediana(5, [&] { reconstroiEVe(janela); });
    const double foco = mediana(9, [&] { janela.atualizaIndicadores(); });
    // Every row anew: the search first hides them all (their rows go), then shows them again.
    GtkEntry* pesquisa = GTK_ENTRY(janela.widgetPesquisa());
    double nova = 0, vaiEmbora = 0;
    for (int i = 0; i < 3; ++i) {
        gtk_entry_set_text(pesquisa, "nenhuma chave tem este nome");
        vaiEmbora += mediana(1, [&] { reconstroiEVe(janela); });
        gtk_entry_set_text(pesquisa, "");
        nova += mediana(1, [&] { reconstroiEVe(janela); });
    }
    std::size_t feitas = 0;
    for (const auto& item : janela.itensCertificado())
        feitas += item.materializado();
    std::printf("linhas: %zu (com widgets: %zu)\n", linhas, feitas);
    std::printf("reconstrução da lista vazia: %.1f ms\n", vazia);
    std::printf("reconstrução com %d chaves, linhas mantidas: %.1f ms (meta 200 ms)\n", chaves, reconstrucao);
    std::printf("reconstrução com %d chaves, todas as linhas novas: %.1f ms (meta 200 ms)\n", chaves, nova / 3);
    std::printf("reconstrução que retira %d linhas: %.1f ms\n", chaves, vaiEmbora / 3);
    std::printf("foco (indicadores) com %d chaves: %.1f ms (meta 20 ms)\n", chaves, foco);
    KMS::Plugin::Gui::getTaskManager().cancelAll();
    return 0;
}
