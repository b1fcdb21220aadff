#include <Qor/KMS/Plugin/QorRemoverUsuarioDlg.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/App/Tarefas.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/QorStatusDlg.h>

#include <Poco/Logger.h>
#include <Poco/Task.h>
#include <Poco/TaskManager.h>

#include <chrono>
#include <thread>

namespace Qor::KMS::Plugin {

// Removes one account; its failure goes to the dialog's holder before the progress dialog
// learns the outcome, so the outcome is known once the user can close it.
class QorRemoverUsuarioDlg::RemovedorDeUsuario : public Poco::Task {
public:
    RemovedorDeUsuario(std::shared_ptr<QorStatusDlg> dlg, QorRemoverUsuarioDlg* dialogo,
                       std::unique_ptr<Qor::Exception>* erro, std::string usuario)
        : Poco::Task("QorRemoverUsuarioDlg"), dlg_(std::move(dlg)), dialogo_(dialogo), erro_(erro),
          usuario_(std::move(usuario))
    {
    }

    void runTask() override
    {
        Poco::Logger& log = Poco::Logger::get("Qor::KMS::Plugin::QorRemoverUsuarioDlg::RemovedorDeUsuario::runTask");
        const App::Progresso progresso(dlg_);
        const auto falha = [&](const std::string& texto, const std::string& nome) {
            if (!usuario_.empty())
                log.error("Falha ao remover o usuário '" + usuario_ + "'. Erro: " + texto);
            progresso.concluiEtapa(false, "Error: " + nome);
            if (dlg_)
                dlg_->concluiOperacao(false);
        };
        try {
            if (!usuario_.empty())
                log.information("Tentando remover o usuário: '" + usuario_ + "'");
            progresso.iniciaEtapa("Removendo usuário.");
            App::OperacoesWebServiceApp::removeUsuarioKMS(usuario_, false);
            if (!usuario_.empty())
                log.information("Usuário '" + usuario_ + "' removido com sucesso.");
            progresso.encerra(true);
        } catch (const Qor::Exception& e) {
            erro_->reset(e.clone());
            falha(e.fullText(), e.what());
        } catch (const std::exception& e) {
            erro_->reset(new Qor::Exception(e.what(), 0));
            falha(e.what(), e.what());
        }
    }

private:
    std::shared_ptr<QorStatusDlg> dlg_;
    [[maybe_unused]] QorRemoverUsuarioDlg* dialogo_; // the dialog that started the task: held, never read
    std::unique_ptr<Qor::Exception>* erro_;
    std::string usuario_;
};

namespace {

// Waits until the tasks that were asked to stop have ended, keeping the GTK thread's main
// context running meanwhile, since such a task may be waiting for a hand-off to it.
void aguardaTarefasCanceladas()
{
    Poco::TaskManager& gerente = Gui::getTaskManager();
    while (gerente.count() > 0) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (gerente.count() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

QorRemoverUsuarioDlg::QorRemoverUsuarioDlg(const std::list<std::string>& usuarios)
    : QorGtkDlg("removerUsuario", Internacionalizacao::i18n("Remover usuário"))
{
    obtemWidgets({{"combo_usuarios", &comboUsuarios_},
                  {"bt_cancelar", &btCancelar_},
                  {"bt_removerAcesso", &btRemoverAcesso_}});
    for (const std::string& usuario : usuarios)
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(comboUsuarios_), usuario.c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(comboUsuarios_), 0);
    gtk_widget_set_name(btCancelar_, "fBranco_lPreta");
    gtk_widget_set_name(btRemoverAcesso_, "fBranco_lVermelha");

    // The window sees every key before the focused widget, the account list included: one
    // handler here gives one removal per Return. A focused button keeps its own Return.
    CallbackGtk::conecta(obtemJanela(), "key-press-event", [this](GtkWidget* janela, GdkEventKey* evento) -> gboolean {
        if (tecla(evento) != Tecla::Confirma)
            return FALSE;
        GtkWidget* foco = gtk_window_get_focus(GTK_WINDOW(janela));
        if (foco == btCancelar_ || foco == btRemoverAcesso_)
            return FALSE;
        removerUsuario();
        return TRUE;
    });
    CallbackGtk::conecta(btCancelar_, "clicked", [this](GtkButton*) {
        resultado_ = false;
        finalizaDlg();
    });
    CallbackGtk::conecta(btRemoverAcesso_, "clicked", [this](GtkButton*) { removerUsuario(); });
    gtk_widget_grab_focus(comboUsuarios_);

    Gui::getTaskManager().cancelAll();
}

QorRemoverUsuarioDlg::~QorRemoverUsuarioDlg() = default;

void QorRemoverUsuarioDlg::removerUsuario()
{
    // A key repeat or a click while the removal runs must not start a second one.
    if (removendo_)
        return;
    gchar* selecionado = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(comboUsuarios_));
    if (!selecionado)
        return;
    const std::string usuario(selecionado);
    g_free(selecionado);

    removendo_ = true;
    gtk_widget_set_sensitive(btCancelar_, FALSE);
    gtk_widget_set_sensitive(btRemoverAcesso_, FALSE);
    const auto reativa = [this] {
        removendo_ = false;
        gtk_widget_set_sensitive(btCancelar_, TRUE);
        gtk_widget_set_sensitive(btRemoverAcesso_, TRUE);
    };
    bool semProgresso = false;
    try {
        std::shared_ptr<QorStatusDlg> dlg = QorStatusDlg::cria("Deslogando usuário.", true);
        semProgresso = !dlg;
        aguardaTarefasCanceladas();
        erro_.reset();
        // The holder is read only after the task has ended, with or without a progress dialog.
        App::executaEEspera(new RemovedorDeUsuario(dlg, this, &erro_, usuario), dlg);
        // Without a progress dialog nothing told the user of the task's failure.
        if (erro_ && semProgresso)
            App::exibeAlerta("Não foi possível remover o usuário: " + erro_->fullText(), "Atenção!", obtemJanela());
    } catch (const std::exception& e) {
        // Not the removal's own failure (the task keeps that in the holder): the progress
        // dialog never told the user, so a box does.
        const auto* qor = dynamic_cast<const Qor::Exception*>(&e);
        erro_.reset(qor ? qor->clone() : new Qor::Exception(e.what(), 0));
        App::exibeAlerta("Não foi possível remover o usuário: " + erro_->fullText(), "Atenção!", obtemJanela());
    }
    reativa();

    resultado_ = !erro_;
    if (erro_) {
        Poco::Logger::get("Qor::KMS::Plugin::QorRemoverUsuarioDlg::removerUsuario").warning(erro_->fullText());
    } else {
        usuarioRemovido_ = usuario;
        finalizaDlg();
    }
    erro_.reset();
}

} // namespace Qor::KMS::Plugin
