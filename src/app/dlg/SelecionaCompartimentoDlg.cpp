/*
 * Lets the user pick a compartment, and opens a dialog only when there is a real choice. The
 * static method settles the cases of none and one itself; otherwise it runs the dialog on the GTK
 * thread and returns what confirma() stored, or null after a cancel.
 */
#include <Qor/KMS/Plugin/SelecionaCompartimentoDlg.h>

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

namespace Qor::KMS::Plugin {

SelecionaCompartimentoDlg::SelecionaCompartimentoDlg(const std::string& texto)
    : QorGtkDlg("selecionaCompartimento", "Selecionar compartimento")
{
    obtemWidgets({{"cb_compartimentos", &cbCompartimentos_},
                  {"lb_texto", &lbTexto_},
                  {"bt_cancelar", &btCancelar_},
                  {"bt_continuar", &btContinuar_}});
    for (const auto& c : Conf::VudIvaConf::getInstance(false).getCompartimentos(true, false, false)) {
        // List and combo box are filled in the same order, because confirma() uses the row number
        // as an index into compartimentos_. Sorting or filtering just one of them would return the
        // wrong compartment.
        compartimentos_.push_back(c);
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(cbCompartimentos_), API::montaNomeComDescricao(*c).c_str());
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(cbCompartimentos_), 0);
    gtk_widget_set_name(btCancelar_, "fBranco_lPreta");
    gtk_widget_set_name(btContinuar_, "fLaranja_lBranca");
    gtk_label_set_text(GTK_LABEL(lbTexto_), texto.c_str());
    gtk_widget_grab_focus(cbCompartimentos_);

    // The combo box hands its focus to a button of its own, which would open the list on
    // Return: the window sees the key first.
    CallbackGtk::conecta(obtemJanela(), "key-press-event", [this](GtkWidget* janela, GdkEventKey* evento) -> gboolean {
        // Focus may sit on the combo box or on a widget inside it, so both are tested. Elsewhere,
        // as on the cancel button, Return keeps its normal effect.
        GtkWidget* foco = gtk_window_get_focus(GTK_WINDOW(janela));
        if (tecla(evento) != Tecla::Confirma || !foco
            || (foco != cbCompartimentos_ && !gtk_widget_is_ancestor(foco, cbCompartimentos_)))
            return FALSE;
        confirma();
        return TRUE;
    });
    CallbackGtk::conecta(btCancelar_, "clicked", [this](GtkButton*) { finalizaDlg(); });
    CallbackGtk::conecta(btContinuar_, "clicked", [this](GtkButton*) { confirma(); });
}

SelecionaCompartimentoDlg::~SelecionaCompartimentoDlg() = default;

std::shared_ptr<API::Compartimento> SelecionaCompartimentoDlg::selecionaCompartimento(const std::string& texto,
                                                                                     GtkWidget* pai)
{
    auto& conf = Conf::VudIvaConf::getInstance(false);
    const unsigned int quantos = conf.numeroCompartimentos(true);
    if (quantos == 0)
        return nullptr;
    if (quantos == 1) {
        const auto lista = conf.getCompartimentos(true, false, false);
        // The count and the list come from separate calls, so the list is checked again before its
        // first element is taken.
        return lista.empty() ? nullptr : lista.front();
    }
    std::shared_ptr<API::Compartimento> escolhido;
    ThreadGtk::executa([&] {
        SelecionaCompartimentoDlg dlg(texto);
        dlg.exibeDlg(pai, true, false);
        escolhido = dlg.selecionado();
    });
    return escolhido;
}

void SelecionaCompartimentoDlg::confirma()
{
    // GTK returns -1 when no row is active; the dialog then stays open.
    const int indice = gtk_combo_box_get_active(GTK_COMBO_BOX(cbCompartimentos_));
    if (indice < 0 || static_cast<std::size_t>(indice) >= compartimentos_.size())
        return;
    selecionado_ = compartimentos_[static_cast<std::size_t>(indice)];
    finalizaDlg();
}

} // namespace Qor::KMS::Plugin
