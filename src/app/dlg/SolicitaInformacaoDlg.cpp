/*
 * Asks the user for one line of text, optionally hidden, and returns it. The static method runs
 * the dialog on the GTK thread; aceita() stores the entry's text, cancelling wipes it, and the
 * destructor erases the stored answer. An empty result means nothing was confirmed, since aceita()
 * refuses empty input.
 */
#include <Qor/KMS/Plugin/SolicitaInformacaoDlg.h>

#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

namespace Qor::KMS::Plugin {

SolicitaInformacaoDlg::SolicitaInformacaoDlg(const std::string& titulo, const std::string& mensagem,
                                             const std::string& valorInicial, bool oculto)
    : QorGtkDlg("solicitaInformacao", titulo)
{
    obtemWidgets({{"lb_mensagem", &lbMensagem_},
                  {"en_dados", &enDados_},
                  {"bt_cancelar", &btCancelar_},
                  {"bt_continuar", &btContinuar_}});
    if (oculto)
        protegeEntrada(enDados_);
    gtk_label_set_text(GTK_LABEL(lbMensagem_), mensagem.c_str());
    // Screen readers announce this name for the entry; the title stands in when there is no
    // message.
    atk_object_set_name(gtk_widget_get_accessible(enDados_), mensagem.empty() ? titulo.c_str() : mensagem.c_str());
    if (!valorInicial.empty())
        gtk_entry_set_text(GTK_ENTRY(enDados_), valorInicial.c_str());
    gtk_widget_set_name(btCancelar_, "fBranco_lPreta");
    gtk_widget_set_name(btContinuar_, "fLaranja_lBranca");
    gtk_widget_grab_focus(enDados_);

    // Return by key value: a key code would be layout-dependent and match other keys.
    CallbackGtk::conecta(enDados_, "key-press-event", [this](GtkWidget*, GdkEventKey* evento) -> gboolean {
        if (tecla(evento) == Tecla::Confirma)
            aceita();
        // The key is passed on in each case, so the entry still handles normal typing.
        return FALSE;
    });
    CallbackGtk::conecta(enDados_, "key-release-event", [this](GtkWidget*, GdkEventKey*) -> gboolean {
        gtk_widget_set_sensitive(btContinuar_, gtk_entry_get_text_length(GTK_ENTRY(enDados_)) > 0);
        return FALSE;
    });
    // A paste changes the text without a key release.
    CallbackGtk::conecta(enDados_, "changed", [this](GtkEditable*) {
        gtk_widget_set_sensitive(btContinuar_, gtk_entry_get_text_length(GTK_ENTRY(enDados_)) > 0);
    });
    CallbackGtk::conecta(btCancelar_, "clicked", [this](GtkButton*) {
        // Wiping comes before closing, so solicita() reads an empty answer.
        limpaResposta();
        finalizaDlg();
    });
    CallbackGtk::conecta(btContinuar_, "clicked", [this](GtkButton*) { aceita(); });
    // The initial value may be confirmed as it is, but the button waits for the first key.
    gtk_widget_set_sensitive(btContinuar_, FALSE);
}

SolicitaInformacaoDlg::~SolicitaInformacaoDlg()
{
    API::Credenciais::apagaSegredo(resposta_);
}

std::string SolicitaInformacaoDlg::solicita(const std::string& titulo, const std::string& mensagem,
                                            const std::string& valorInicial, bool oculto, GtkWidget* pai)
{
    std::string resposta;
    ThreadGtk::executa([&] {
        SolicitaInformacaoDlg dlg(titulo, mensagem, valorInicial, oculto);
        dlg.exibeDlg(pai, true, false);
        resposta = dlg.resposta();
    });
    return resposta;
}

void SolicitaInformacaoDlg::limpaResposta()
{
    // Erasing must come before clear(), which only resets the length and may leave the old
    // characters in memory.
    API::Credenciais::apagaSegredo(resposta_);
    resposta_.clear();
    // Emptying the entry also fires the changed handler, which disables the continue button.
    gtk_entry_set_text(GTK_ENTRY(enDados_), "");
}

void SolicitaInformacaoDlg::aceita()
{
    if (gtk_entry_get_text_length(GTK_ENTRY(enDados_)) == 0)
        return;
    resposta_ = gtk_entry_get_text(GTK_ENTRY(enDados_));
    finalizaDlg();
}

} // namespace Qor::KMS::Plugin
