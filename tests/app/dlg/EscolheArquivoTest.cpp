/*
 * Drives the GTK file choosers as a user would, and checks the paths they return and how they are
 * set up. A chooser blocks its caller, so each test first creates a Ticker that looks for the
 * window by title and acts on it from inside the chooser's loop. EscolheNoSeletor does this in
 * steps over several ticks, because the chooser needs time to load the folder and may ask a
 * question of its own. The tests share a folder that is rebuilt for each of them.
 */
#include "DialogoFixture.h"

#include <Qor/KMS/Plugin/EscolheArquivo.h>
#include <Qor/KMS/Plugin/SolicitaInformacaoDlg.h>

#include <filesystem>
#include <fstream>

using namespace Qor::KMS::Plugin;

namespace Qor::Test {
namespace {

namespace fs = std::filesystem;

class EscolheArquivoTest : public DialogoTest {
protected:
    void SetUp() override
    {
        DialogoTest::SetUp();
        pasta_ = GtkTest::outputFolder() + "arquivos";
        // Leftovers from an earlier run could turn a new file into a replacement, so the folder
        // starts with just these four files.
        fs::remove_all(pasta_);
        fs::create_directories(pasta_);
        for (const char* nome : {"CERT.PFX", "outro.p12", "lote.csv", "notas.txt"})
            std::ofstream(pasta_ + "/" + nome) << "x";
    }

    // The chooser on screen with that title, once.
    static GtkWidget* seletor(const char* titulo)
    {
        GtkWidget* j = GtkTest::findWindow(titulo);
        // Null until the chooser is on screen, so a tick that comes too early simply does nothing.
        return j && GTK_IS_FILE_CHOOSER(j) && gtk_widget_get_mapped(j) ? j : nullptr;
    }

    std::string pasta_;
};

const FiltrosArquivo kFiltros = {{"Cert Files (*.pfx;*.p12;*.csv)", {"*.pfx", "*.p12", "*.csv"}}};

TEST_F(EscolheArquivoTest, PatternsMatchEitherLetterCase)
{
    EXPECT_EQ(padraoSemCaixa("*.pfx"), "*.[pP][fF][xX]");
    // Only letters get a bracket pair; digits and punctuation stay as they are.
    EXPECT_EQ(padraoSemCaixa("*.p12"), "*.[pP]12");
    GtkFileFilter* filtro = gtk_file_filter_new();
    // A new filter has a floating reference. Sinking it makes this test the owner, so the unref at
    // the end releases it.
    g_object_ref_sink(filtro);
    for (const std::string& p : kFiltros[0].second)
        gtk_file_filter_add_pattern(filtro, padraoSemCaixa(p).c_str());
    for (const auto& [nome, oferecido] : {std::pair{"CERT.PFX", true}, {"cert.pfx", true}, {"Lote.CSV", true},
                                          {"outro.P12", true}, {"notas.txt", false}, {"pfx", false}}) {
        GtkFileFilterInfo info{};
        // Tells GTK which fields of info are filled in; a pattern filter matches on the display
        // name.
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = nome;
        EXPECT_EQ(gtk_file_filter_filter(filtro, &info) != FALSE, oferecido) << nome;
    }
    g_object_unref(filtro);
}

TEST_F(EscolheArquivoTest, SaveAsksBeforeReplacingProposesACutNameAndCancelGivesNothing)
{
    bool pergunta = false;
    std::string proposto;
    bool visto = false;
    Ticker usuario([&] {
        GtkWidget* j = seletor("Salvar relatório");
        // Later ticks may still find the chooser, and it must be read and cancelled only once.
        if (!j || visto)
            return;
        visto = true;
        // Everything is read before the cancel, while the chooser is still up.
        pergunta = gtk_file_chooser_get_do_overwrite_confirmation(GTK_FILE_CHOOSER(j));
        gchar* nome = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(j));
        proposto = nome ? nome : "";
        // GTK hands over a copy of the name, which the caller has to free.
        g_free(nome);
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(j), GTK_RESPONSE_CANCEL)));
    });
    // 300 bytes, the last characters two bytes each: the cut may not split one.
    const std::string longo = std::string(253, 'a') + "\xc3\xa7\xc3\xa7\xc3\xa7" + std::string(41, 'b');
    EXPECT_EQ(escolheArquivoSalvar("Salvar relatório", longo), "");
    EXPECT_TRUE(visto);
    EXPECT_TRUE(pergunta) << "replacing a file must be asked";
    // The 253 letters and one two-byte character make exactly 255 bytes, so the second such
    // character is dropped whole.
    EXPECT_EQ(proposto, std::string(253, 'a') + "\xc3\xa7");
    // Byte 254 is the first half of that character, so the cut falls back to 253.
    EXPECT_EQ(cortaUtf8(longo, 254), std::string(253, 'a'));
    EXPECT_EQ(cortaUtf8("curto", 255), "curto");
}

// Answers the chooser with that title as a user picking the given file would: the choice made in
// the chooser, then its accept button once the chooser shows that file as chosen (it loads the
// folder first). Replacing an existing file is confirmed when asked; perguntou tells it was.
class EscolheNoSeletor {
public:
    // The lambda copies the strings, as the ticks outlast the constructor's arguments. The title
    // is kept as a pointer and must stay valid; the tests pass literals.
    EscolheNoSeletor(const char* titulo, const std::string& pasta, const std::string& nome, bool salvar)
        : passo_([this, titulo, pasta, nome, salvar] { passo(titulo, pasta, nome, salvar); })
    {
    }
    bool perguntou = false;

private:
    void passo(const char* titulo, const std::string& pasta, const std::string& nome, bool salvar)
    {
        GtkWidget* j = GtkTest::findWindow(titulo);
        if (!j || !GTK_IS_FILE_CHOOSER(j) || !gtk_widget_get_mapped(j))
            return;
        // Looked for first: while the question is up, the chooser below it is still mapped and
        // would otherwise be handled again.
        if (GtkWidget* pergunta = confirmacao(j)) {
            perguntou = true;
            gtk_dialog_response(GTK_DIALOG(pergunta), GTK_RESPONSE_ACCEPT);
            return;
        }
        GtkFileChooser* seletor = GTK_FILE_CHOOSER(j);
        const std::string caminho = pasta + "/" + nome;
        // The first tick on a chooser only makes the choice and returns, which lets the loop load
        // the folder before a later tick checks it.
        if (j != escolhido_) {
            escolhido_ = j;
            if (salvar) {
                gtk_file_chooser_set_current_folder(seletor, pasta.c_str());
                gtk_file_chooser_set_current_name(seletor, nome.c_str());
            } else {
                gtk_file_chooser_set_filename(seletor, caminho.c_str());
            }
            return;
        }
        // Null while nothing is chosen, and otherwise a copy to free; g_free accepts null.
        gchar* atual = gtk_file_chooser_get_filename(seletor);
        const bool pronto = atual && caminho == atual;
        g_free(atual);
        // Ticks go on after the answer, so the flag keeps it from being posted twice. It is not
        // reset, so one object answers one chooser.
        if (pronto && !respondido_) {
            respondido_ = true;
            // Posted, not answered here: the question over a replaced file runs its own loop,
            // and this step would not run again inside it.
            KMS::Plugin::CallbackGtk::posta([j] { gtk_dialog_response(GTK_DIALOG(j), GTK_RESPONSE_ACCEPT); });
        }
    }

    // The question the chooser asks over itself before replacing a file.
    static GtkWidget* confirmacao(GtkWidget* seletor)
    {
        GList* janelas = gtk_window_list_toplevels();
        GtkWidget* achada = nullptr;
        for (GList* l = janelas; l && !achada; l = l->next) {
            GtkWidget* w = GTK_WIDGET(l->data);
            // The transient parent ties the question to this chooser, so another message box is
            // not answered by mistake.
            if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_mapped(w)
                && GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(w))) == seletor)
                achada = w;
        }
        // Frees the list only; the windows in it belong to GTK.
        g_list_free(janelas);
        return achada;
    }

    GtkWidget* escolhido_ = nullptr;
    bool respondido_ = false;
    // Declared last so that the fields its callback uses are initialized before it and destroyed
    // after it.
    Ticker passo_;
};

TEST_F(EscolheArquivoTest, TheChosenFileIsReturned)
{
    {
        // Each helper lives in its own block, so its Ticker is gone before the next chooser opens;
        // two of them share a title.
        EscolheNoSeletor usuario("Abrir arquivo de certificado(s)", pasta_, "CERT.PFX", false);
        EXPECT_EQ(escolheArquivoAbrir("Abrir arquivo de certificado(s)", kFiltros), pasta_ + "/CERT.PFX");
    }
    {
        EscolheNoSeletor usuario("Salvar relatório", pasta_, "relatorio.zip", true);
        EXPECT_EQ(escolheArquivoSalvar("Salvar relatório", "proposto.zip"), pasta_ + "/relatorio.zip");
        EXPECT_FALSE(usuario.perguntou) << "a new file is not a replacement";
    }
    {
        // notas.txt was created by SetUp, so accepting it raises the question, unlike
        // relatorio.zip above.
        EscolheNoSeletor usuario("Salvar relatório", pasta_, "notas.txt", true);
        EXPECT_EQ(escolheArquivoSalvar("Salvar relatório", "proposto.zip"), pasta_ + "/notas.txt");
        EXPECT_TRUE(usuario.perguntou) << "replacing a file must be asked";
    }
}

TEST_F(EscolheArquivoTest, TheChooserIsModalOverTheDialogThatAsked)
{
    SolicitaInformacaoDlg dono("Dono", "", "", false);
    GtkWidget* sobre = nullptr;
    bool modal = false;
    comDialogo(dono, [&] {
        // Created inside the script, so the owner is already on screen when the chooser opens over
        // it.
        Ticker passo([&] {
            GtkWidget* j = seletor("Abrir arquivo de certificado(s)");
            if (!j || sobre)
                return;
            // Taken before the response, after which the chooser may be gone. Being set also stops
            // later ticks from answering again.
            sobre = GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(j)));
            modal = gtk_window_get_modal(GTK_WINDOW(j));
            gtk_dialog_response(GTK_DIALOG(j), GTK_RESPONSE_CANCEL);
        });
        // The call names no parent, so the owner found above was picked by the function itself.
        // Cancelling gives an empty path.
        EXPECT_EQ(escolheArquivoAbrir("Abrir arquivo de certificado(s)", kFiltros), "");
    });
    EXPECT_EQ(sobre, dono.obtemJanela());
    EXPECT_TRUE(modal);
}

} // namespace
} // namespace Qor::Test
