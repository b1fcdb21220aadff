/*
 * Shows a box with a heading, a text and two buttons, one of which opens a web address before the
 * box ends. The static exibeRedireciona is the way in: it builds the dialog on the GTK thread and
 * shows it there, while the constructor fills the widgets and connects the buttons.
 */
#include <Qor/KMS/Plugin/QorRedirecionaWebDlg.h>

#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <Poco/Logger.h>

namespace Qor::KMS::Plugin {

QorRedirecionaWebDlg::QorRedirecionaWebDlg(const std::string& tituloJanela, const std::string& cabecalho,
                                           const std::string& texto, const std::string& rotuloBotao,
                                           const std::string& url)
    : QorGtkDlg("redirecionarWeb", tituloJanela), url_(url)
{
    obtemWidgets({{"label_titulo", &labelTitulo_},
                  {"label_descritivo", &labelDescritivo_},
                  {"label_bt_ir", &labelBtIr_},
                  {"bt_fechar", &btFechar_},
                  {"bt_ir", &btIr_}});
    gtk_label_set_text(GTK_LABEL(labelTitulo_), cabecalho.c_str());
    gtk_label_set_text(GTK_LABEL(labelDescritivo_), texto.c_str());
    gtk_label_set_text(GTK_LABEL(labelBtIr_), rotuloBotao.c_str());
    // The visible caption is written to labelBtIr_ rather than to the button, so the button's
    // accessible name is set by hand to the same text.
    atk_object_set_name(gtk_widget_get_accessible(btIr_), rotuloBotao.c_str());
    gtk_widget_set_name(btFechar_, "fBranco_lPreta");
    gtk_widget_set_name(btIr_, "fLaranja_lBranca");
    CallbackGtk::conecta(btFechar_, "clicked", [this](GtkButton*) { finalizaDlg(); });
    CallbackGtk::conecta(btIr_, "clicked", [this](GtkButton*) {
        Conf::Util::executaBrowserUrl(url_);
        finalizaDlg();
    });
    gtk_widget_grab_focus(btIr_);
}

// Returns nothing: closing the box and going to the address look the same to the caller, and a
// standard exception ends in the log instead of reaching it.
void QorRedirecionaWebDlg::exibeRedireciona(const std::string& tituloJanela, const std::string& cabecalho,
                                            const std::string& texto, const std::string& rotuloBotao,
                                            const std::string& url, GtkWidget* pai)
{
    try {
        // The whole dialog lives on the GTK thread; a task waits until it was closed.
        ThreadGtk::executa([&] {
            QorRedirecionaWebDlg dlg(tituloJanela, cabecalho, texto, rotuloBotao, url);
            dlg.exibeDlg(pai, true, false);
        });
    } catch (const std::exception& e) {
        Poco::Logger::get("Qor::KMS::Plugin::QorRedirecionaWebDlg::exibeRedireciona").error(e.what());
    }
}

} // namespace Qor::KMS::Plugin
