/*
 * Asks for a confirmation on the layout used for cancelling a pre-authorisation; an empty title,
 * message or button label keeps the default one. The confirm button sets confirmado_ before
 * closing, so the answer is ready once the dialog ends, and the close button leaves it alone.
 */
#include <Qor/KMS/Plugin/ConfirmaDlg.h>

#include <Qor/KMS/Plugin/CallbackGtk.h>

namespace Qor::KMS::Plugin {

ConfirmaDlg::ConfirmaDlg(const std::string& titulo, const std::string& mensagem, const std::string& rotuloConfirmar)
    : QorGtkDlg("cancelarPreAutorizacao", titulo.empty() ? "Cancelar Pré-autorização" : titulo)
{
    obtemWidgets({{"label_msg", &labelMsg_}, {"bt_fechar", &btFechar_}, {"bt_confirmar", &btConfirmar_}});
    gtk_widget_set_name(btFechar_, "fBranco_lPreta");
    gtk_widget_set_name(btConfirmar_, "fBranco_lVermelha");
    if (!mensagem.empty())
        gtk_label_set_text(GTK_LABEL(labelMsg_), mensagem.c_str());
    if (!rotuloConfirmar.empty()) {
        gtk_button_set_label(GTK_BUTTON(btConfirmar_), rotuloConfirmar.c_str());
        // Keeps the name read out by assistive technology equal to the visible label.
        atk_object_set_name(gtk_widget_get_accessible(btConfirmar_), rotuloConfirmar.c_str());
    }
    CallbackGtk::conecta(btFechar_, "clicked", [this](GtkButton*) { finalizaDlg(); });
    CallbackGtk::conecta(btConfirmar_, "clicked", [this](GtkButton*) {
        confirmado_ = true;
        finalizaDlg();
    });
    gtk_widget_grab_focus(btConfirmar_);
}

} // namespace Qor::KMS::Plugin
