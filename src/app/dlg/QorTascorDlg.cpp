// The main window: its construction, its life and its tasks. The list, the rows, the side
// panels and the actions are in the sources named after them.
#include <Qor/KMS/Plugin/QorTascorDlg.h>

#include "QorTascorDlgComum.h"

#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <Poco/Logger.h>
#include <Poco/NObserver.h>
#include <Poco/TaskManager.h>
#include <Poco/TaskNotification.h>

#include <exception>

namespace Qor::KMS::Plugin {

using namespace QorTascorDlgComum;

// --- the window's tasks ---

struct QorTascorDlg::TarefaAcompanhada {
    // Holding a reference keeps the task's address from being reused, so the comparison in
    // aoTerminar stays reliable after the manager has let go of the task.
    Poco::AutoPtr<Poco::Task> tarefa;
    std::shared_ptr<App::QorStatusDlg> dlg;
    Conclusao fim;

    // The manager notifies its observers of every finished task, so those of other tasks are
    // filtered out.
    void aoTerminar(const Poco::AutoPtr<Poco::TaskFinishedNotification>& n)
    {
        if (n->task() != tarefa.get())
            return;
        // The dialog is settled before the signal, because the signal releases aguardaTarefas,
        // which then drops this entry.
        if (dlg)
            dlg->tarefaEncerrada();
        fim.sinaliza();
    }
    // Poco compares observers by object and method, so one built afresh here serves to remove the
    // one registered earlier.
    Poco::NObserver<TarefaAcompanhada, Poco::TaskFinishedNotification> observador() 
    {
        return {*this, &TarefaAcompanhada::aoTerminar};
    }
};

// Starts a task and keeps what is needed to wait for its end. The task must be newly created: the
// manager takes over the caller's reference.
void QorTascorDlg::iniciaTarefa(Poco::Task* tarefa, const std::shared_ptr<App::QorStatusDlg>& dlg)
{
    auto acompanhada = std::make_shared<TarefaAcompanhada>();
    // The true adds a reference for this entry, next to the one that goes to the manager.
    acompanhada->tarefa = Poco::AutoPtr<Poco::Task>(tarefa, true);
    acompanhada->dlg = dlg;
    Poco::TaskManager& gerente = Gui::getTaskManager();
    // Registered before the start: a short task could otherwise end unseen, and aguardaTarefas
    // would wait for a signal that never comes.
    gerente.addObserver(acompanhada->observador());
    try {
        gerente.start(tarefa);
    } catch (...) {
        // The observer points to the entry, which is freed when this function is left by the
        // exception.
        gerente.removeObserver(acompanhada->observador());
        throw;
    }
    tarefas_.push_back(std::move(acompanhada));
}

void QorTascorDlg::aguardaTarefas()
{
    // On the GTK thread the wait keeps dispatching, so that a task handing work to the GTK
    // thread (a progress step) gets to its end.
    while (!tarefas_.empty()) {
        // The local pointer keeps the entry alive after it leaves the list. It is taken out before
        // the wait because events dispatched meanwhile may reach code that uses tarefas_ again.
        const auto t = tarefas_.front();
        tarefas_.pop_front();
        t->fim.aguarda();
        Gui::getTaskManager().removeObserver(t->observador());
    }
}

// --- construction and destruction ---

QorTascorDlg::QorTascorDlg()
    : QorGtkDlg("GerenciadorQorTascor", i18n("!{APP_NAME}")), vida_(std::make_shared<QorTascorDlg*>(this))
{
    textoPesquisa.clear();
    GdkGeometry geometria{};
    geometria.min_width = 0;
    geometria.min_height = 0;
    geometria.max_width = -1;
    GdkScreen* tela = gtk_window_get_screen(GTK_WINDOW(obtemJanela()));
    // The screen's root window sets the limit: on one 1080 pixels high the window gets no taller
    // than 1080.
    geometria.max_height = gdk_window_get_height(gdk_screen_get_root_window(tela));
    gtk_window_set_geometry_hints(GTK_WINDOW(obtemJanela()), nullptr, &geometria,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));

    // These two frames are needed just until conectaAcoes puts them into their popovers, so they
    // are not kept as members.
    GtkWidget* frameMaisOpcoes = nullptr;
    GtkWidget* frameAjuda = nullptr;
    GtkWidget* tituloColuna2 = nullptr;
    obtemWidgets({{"switch_ativo_all", &switchAtivoAll_},
                  {"revealer_certificado", &revealerCertificado_},
                  {"bt_adicionaUsuario", &btAdicionaUsuario_},
                  {"bt_removerUsuario", &btRemoverUsuario_},
                  {"bt_comprarCertificado", &btComprarCertificado_},
                  {"bt_maisOpcoes", &btMaisOpcoes_},
                  {"bt_ajuda", &btAjuda_},
                  {"bt_atualiza", &btAtualiza_},
                  {"frame_poper_maisOpcoes", &frameMaisOpcoes},
                  {"bt_configurarConexao", &btConfigurarConexao_},
                  {"bt_privacidade", &btPrivacidade_},
                  {"bt_gerenciaCertificados", &btGerenciaCertificados_},
                  {"frame_poper_ajuda", &frameAjuda},
                  {"bt_relatorioErro", &btRelatorioErro_},
                  {"bt_faq", &btFaq_},
                  {"bt_atualizacao", &btAtualizacao_},
                  {"bt_sobre", &btSobre_},
                  {"en_pesquisa", &enPesquisa_},
                  {"viewInfoCertificado", &viewInfoCertificado_},
                  {"list_compartimentos", &listCompartimentos_},
                  {"label_titulo_tabela_2", &tituloColuna2}});
    // Hiding alone would not last: the popovers call gtk_widget_show_all when they open, and that
    // passes over widgets marked no-show-all.
    for (GtkWidget* oculto : {btComprarCertificado_, btGerenciaCertificados_, btFaq_})
        gtk_widget_set_no_show_all(oculto, TRUE), gtk_widget_hide(oculto);

    CallbackGtk::conecta(obtemJanela(), "focus-in-event", [this](GtkWidget*, GdkEvent*) -> gboolean {
        atualizaIndicadores();
        return FALSE;
    }, FALSE);
    CallbackGtk::conecta(enPesquisa_, "activate", [this](GtkEntry*) {
        logDe("callback_en_pesquisar")
            .information(std::string("Acessando a tela para pesquisar certificados. Termo: '")
                         + gtk_entry_get_text(GTK_ENTRY(enPesquisa_)) + "'");
        reconstroiLista();
    });
    // The text is searched on Enter; an emptied entry (its clear icon, its text deleted) shows
    // the whole list again at once.
    CallbackGtk::conecta(enPesquisa_, "changed", [this](GtkEditable*) {
        if (!textoPesquisa.empty() && gtk_entry_get_text_length(GTK_ENTRY(enPesquisa_)) == 0)
            reconstroiLista();
    });

    // Must come after obtemWidgets, since the buttons are read while they are being connected.
    conectaAcoes(frameMaisOpcoes, frameAjuda);
    gtk_revealer_set_reveal_child(GTK_REVEALER(revealerCertificado_), FALSE);
    gtk_list_box_set_sort_func(GTK_LIST_BOX(listCompartimentos_), porOrdem, nullptr, nullptr);
    // Rows get their widgets as they come near the view: after a layout, a scroll, a fold.
    CallbackGtk::conecta(listCompartimentos_, "size-allocate",
                         [this](GtkWidget*, GdkRectangle*) { agendaMaterializacao(); });
    // The scroll position belongs to the list's parent, which must therefore be a GtkScrollable.
    CallbackGtk::conecta(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(gtk_widget_get_parent(listCompartimentos_))),
                         "value-changed", [this](GtkAdjustment*) { agendaMaterializacao(); });

    dica(btAdicionaUsuario_, i18n("Realizar login de usuário"));
    dica(btRemoverUsuario_, i18n("Revogar login de usuário"));
    dica(btComprarCertificado_, i18n("Comprar certificado"));
    dica(btAtualiza_, i18n("Atualizar certificados"));
    dica(btMaisOpcoes_, i18n("Mais opções"));
    dica(btAjuda_, i18n("Ajuda"));
    dica(enPesquisa_, "Filtro para pesquisa de certificados. Pesquise por nome do sujeito, CPF/CNPJ (apenas números) "
                      "ou identificador do certificado.");
    dica(btAtualizacao_, i18n("Verifica se existe nova versão do aplicativo."));
    // The entry's icons are read by their tooltips.
    gtk_entry_set_icon_tooltip_text(GTK_ENTRY(enPesquisa_), GTK_ENTRY_ICON_PRIMARY,
                                    gtk_entry_get_placeholder_text(GTK_ENTRY(enPesquisa_)));
    gtk_entry_set_icon_tooltip_text(GTK_ENTRY(enPesquisa_), GTK_ENTRY_ICON_SECONDARY, "Limpar pesquisa");
    for (GtkWidget* b : {btAdicionaUsuario_, btRemoverUsuario_, btComprarCertificado_, btAtualiza_, btConfigurarConexao_,
                         btPrivacidade_, btGerenciaCertificados_, btRelatorioErro_, btFaq_, btAtualizacao_, btSobre_,
                         btMaisOpcoes_, btAjuda_})
        classe(b, "button_transparente");

    gtk_widget_set_sensitive(btAtualiza_, FALSE);
    gtk_widget_show(obtemJanela());
    if (!identificaKms())
        gtk_label_set_text(GTK_LABEL(tituloColuna2), "Proprietário");
    reconstroiLista();
    // The first load runs in the background without a progress box. The task gets vida_ rather
    // than this, so it can tell when the window is gone.
    iniciaTarefa(new AtualizadorCacheDeChaves(vida_, AtualizacaoCertificados::abertura, nullptr, false), nullptr);
}

// The order matters: first the shared pointer is cleared, then the tasks are asked to stop, and
// then their end is awaited while the members they may use still exist.
QorTascorDlg::~QorTascorDlg()
{
    // Callbacks still queued or posted from now on find no window.
    *vida_ = nullptr;
    // This only requests the stop; aguardaTarefas below does the waiting.
    Gui::getTaskManager().cancelAll();
    limpaLista();
    // An exception leaving a destructor would end the program, so a failed wait is logged.
    try {
        aguardaTarefas();
    } catch (const std::exception& e) {
        logDe("~QorTascorDlg").error(e.what());
    }
    concluiRemocaoAtrasada();
}

} // namespace Qor::KMS::Plugin
