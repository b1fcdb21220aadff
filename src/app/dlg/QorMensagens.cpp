#include <Qor/KMS/Plugin/QorMensagens.h>

#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/QorGtkDlg.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <atomic>

namespace Qor::KMS::Plugin {

namespace {

std::atomic<bool> informativoNaTela{false};

// The buttons that leave a choice without acting: its "Cancelar", or the "OK" of a notice
// that offers one action beside it.
const char* const kDesistencias[] = {"Cancelar", "OK"};

// A message box is announced (and found) by its title, like the dialogs.
void intitula(GtkWidget* caixa, const std::string& titulo)
{
    gtk_window_set_title(GTK_WINDOW(caixa), titulo.c_str());
    atk_object_set_name(gtk_widget_get_accessible(caixa), titulo.c_str());
}

// Runs the box: its button's response, or -4 when it was closed without one (close control,
// Escape, its window destroyed from outside, or the window it stands over going, which takes
// the box along).
int executa(GtkWidget* caixa)
{
    g_object_ref(caixa);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(caixa), TRUE);
    const int resposta = gtk_dialog_run(GTK_DIALOG(caixa));
    gtk_widget_destroy(caixa);
    g_object_unref(caixa);
    return resposta == GTK_RESPONSE_NONE ? GTK_RESPONSE_DELETE_EVENT : resposta;
}

void mostraInformativo(const std::string& mensagem, const std::string& titulo, bool umaPorVez,
                       const std::string& complemento)
{
    GtkWidget* caixa = gtk_message_dialog_new(nullptr, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                              GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", mensagem.c_str());
    intitula(caixa, titulo);
    if (!complemento.empty()) {
        gchar* escapada = g_markup_escape_text(mensagem.c_str(), -1);
        gtk_message_dialog_set_markup(GTK_MESSAGE_DIALOG(caixa), (std::string(escapada) + "\n\n" + complemento).c_str());
        g_free(escapada);
        GList* filhos = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(caixa))));
        for (GList* f = filhos; f; f = f->next) {
            if (!GTK_IS_LABEL(f->data))
                continue;
            CallbackGtk::conecta(f->data, "activate-link", [](GtkLabel*, gchar* uri) -> gboolean {
                Conf::Util::executaBrowserUrl(uri);
                return TRUE;
            }, TRUE);
            gtk_label_set_xalign(GTK_LABEL(f->data), 0);
            gtk_label_set_justify(GTK_LABEL(f->data), GTK_JUSTIFY_LEFT);
        }
        g_list_free(filhos);
    }
    QorGtkDlg::posicionaJanela(caixa, nullptr, true);
    CallbackGtk::conecta(caixa, "response", [umaPorVez](GtkDialog* d, gint) {
        if (umaPorVez)
            informativoNaTela.exchange(false);
        gtk_widget_destroy(GTK_WIDGET(d));
    });
    gtk_widget_show_all(caixa);
}

} // namespace

void QorMensagens::exibeAlerta(const std::string& mensagem, const std::string& titulo, GtkWidget* pai)
{
    if (!ThreadGtk::atual()) {
        Gui::alertar(mensagem, titulo);
        return;
    }
    GtkWidget* caixa = gtk_message_dialog_new(pai ? GTK_WINDOW(gtk_widget_get_toplevel(pai)) : nullptr,
                                              GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                              mensagem.c_str());
    intitula(caixa, titulo);
    QorGtkDlg::posicionaJanela(caixa, pai, true);
    executa(caixa);
}

int QorMensagens::exibeEscolha(const std::string& mensagem, const std::string& botao1, const std::string& botao2,
                               const std::string& botao3, const std::string& titulo, GtkWidget* pai)
{
    if (!ThreadGtk::atual())
        return Gui::escolha(mensagem, botao1, botao2, botao3, titulo);
    GtkWidget* caixa = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                              mensagem.c_str());
    intitula(caixa, titulo);
    gtk_dialog_add_button(GTK_DIALOG(caixa), botao1.c_str(), 1);
    gtk_dialog_add_button(GTK_DIALOG(caixa), botao2.c_str(), 2);
    QorGtkDlg::posicionaJanela(caixa, pai, true);
    if (!botao3.empty())
        gtk_dialog_add_button(GTK_DIALOG(caixa), botao3.c_str(), 3);
    const int resposta = executa(caixa);
    if (resposta != GTK_RESPONSE_DELETE_EVENT)
        return resposta;
    // Closed without a button (Escape, the title bar's close): the user backed out, which is
    // the box's button that leaves without acting where it has one; otherwise no choice.
    const std::string* const botoes[] = {&botao1, &botao2, &botao3};
    for (const char* desistencia : kDesistencias)
        for (int i = 0; i < 3; ++i)
            if (*botoes[i] == desistencia)
                return i + 1;
    return resposta;
}

void QorMensagens::exibeInformativo(const std::string& mensagem, const std::string& titulo, bool umaPorVez,
                                    const std::string& complemento)
{
    if (umaPorVez) {
        bool livre = false;
        if (!informativoNaTela.compare_exchange_strong(livre, true))
            return;
    }
    CallbackGtk::posta([=] { mostraInformativo(mensagem, titulo, umaPorVez, complemento); });
}

} // namespace Qor::KMS::Plugin
