/*
 * Asks the user for a file to open or to save and returns its path, or an empty string when the
 * choice is cancelled. Each chooser runs inside ThreadGtk::executa and writes to a local captured
 * by reference, so the code relies on that call returning only after the lambda has finished.
 */
#include <Qor/KMS/Plugin/EscolheArquivo.h>

#include <Qor/KMS/Plugin/QorGtkDlg.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <gtk/gtk.h>

#include <cctype>

namespace Qor::KMS::Plugin {

namespace {

// The chooser over the newest open dialog: without an owner it would open behind a dialog
// kept above the others, which waits for it.
GtkWidget* criaSeletor(const std::string& titulo, GtkFileChooserAction acao, const char* confirma)
{
    // The caller owns the returned dialog and has to destroy it after running it.
    GtkWidget* seletor = gtk_file_chooser_dialog_new(titulo.c_str(), nullptr, acao, "_Cancelar", GTK_RESPONSE_CANCEL,
                                                     confirma, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(seletor), GTK_RESPONSE_ACCEPT);
    const std::list<GtkWidget*> abertos = QorGtkDlg::dialogosAbertos();
    QorGtkDlg::posicionaJanela(seletor, abertos.empty() ? nullptr : abertos.back(), !abertos.empty());
    gtk_window_set_modal(GTK_WINDOW(seletor), TRUE);
    return seletor;
}

std::string escolhido(GtkWidget* seletor)
{
    // GTK gives null when nothing is selected or the choice has no local path, which becomes an
    // empty string. Otherwise the caller must free the name, hence the copy before g_free.
    gchar* nome = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(seletor));
    std::string caminho = nome ? nome : "";
    g_free(nome);
    return caminho;
}

} // namespace

// Makes a glob pattern match in either case by turning each letter into a pair: "*.pdf" becomes
// "*.[pP][dD][fF]". Other characters pass unchanged.
std::string padraoSemCaixa(const std::string& padrao)
{
    std::string r;
    // Unsigned because the ctype functions are undefined for negative values other than EOF.
    for (unsigned char c : padrao) {
        if (std::isalpha(c)) {
            r += '[';
            r += static_cast<char>(std::tolower(c));
            r += static_cast<char>(std::toupper(c));
            r += ']';
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}

// Cuts to at most maximo bytes without splitting a character. "aé" is the three bytes 61 C3 A9;
// with a maximum of 2, the byte at index 2 is a continuation byte, so the cut steps back to 1 and
// "a" is left.
std::string cortaUtf8(const std::string& texto, std::size_t maximo)
{
    if (texto.size() <= maximo)
        return texto;
    std::size_t fim = maximo;
    // Back to the first byte of the character that would be split.
    while (fim > 0 && (static_cast<unsigned char>(texto[fim]) & 0xC0) == 0x80)
        --fim;
    return texto.substr(0, fim);
}

std::string escolheArquivoAbrir(const std::string& titulo, const FiltrosArquivo& filtros)
{
    std::string caminho;
    ThreadGtk::executa([&] {
        GtkWidget* seletor = criaSeletor(titulo, GTK_FILE_CHOOSER_ACTION_OPEN, "_Abrir");
        // Opens on the user's folder, not on the recent files, where a typed path is not taken.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(seletor), g_get_home_dir());
        for (const auto& [nome, padroes] : filtros) {
            GtkFileFilter* filtro = gtk_file_filter_new();
            gtk_file_filter_set_name(filtro, nome.c_str());
            for (const std::string& p : padroes)
                gtk_file_filter_add_pattern(filtro, padraoSemCaixa(p).c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(seletor), filtro);
        }
        while (gtk_dialog_run(GTK_DIALOG(seletor)) == GTK_RESPONSE_ACCEPT) {
            caminho = escolhido(seletor);
            // A typed name of a file that is not there is not an answer: the chooser stays.
            if (!caminho.empty() && g_file_test(caminho.c_str(), G_FILE_TEST_IS_REGULAR))
                break;
            // Without this, cancelling after a rejected name would return that name.
            caminho.clear();
        }
        gtk_widget_destroy(seletor);
    });
    return caminho;
}

std::string escolheArquivoSalvar(const std::string& titulo, const std::string& nomeProposto)
{
    std::string caminho;
    ThreadGtk::executa([&] {
        GtkWidget* seletor = criaSeletor(titulo, GTK_FILE_CHOOSER_ACTION_SAVE, "_Salvar");
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(seletor), TRUE);
        // "/home/a/x.pdf" has its last slash at 7, giving folder "/home/a" and name "x.pdf". With
        // a bare name, or a slash only at position 0, the folder is left alone.
        const std::size_t barra = nomeProposto.rfind('/');
        if (barra != std::string::npos && barra > 0)
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(seletor), nomeProposto.substr(0, barra).c_str());
        const std::string nome = cortaUtf8(barra == std::string::npos ? nomeProposto : nomeProposto.substr(barra + 1), 255);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(seletor), nome.c_str());
        if (gtk_dialog_run(GTK_DIALOG(seletor)) == GTK_RESPONSE_ACCEPT)
            caminho = escolhido(seletor);
        gtk_widget_destroy(seletor);
    });
    return caminho;
}

} // namespace Qor::KMS::Plugin
