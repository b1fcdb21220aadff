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
        fs::remove_all(pasta_);
        fs::create_directories(pasta_);
        for (const char* nome : {"CERT.PFX", "outro.p12", "lote.csv", "notas.txt"})
            std::ofstream(pasta_ + "/" + nome) << "x";
    }

    // The chooser on screen with that title, once.
    static GtkWidget* seletor(const char* titulo)
    {
        GtkWidget* j = GtkTest::findWindow(titulo);
        return j && GTK_IS_FILE_CHOOSER(j) && gtk_widget_get_mapped(j) ? j : nullptr;
    }

    std::string pasta_;
};

const FiltrosArquivo kFiltros = {{"Cert Files (*.pfx;*.p12;*.csv)", {"*.pfx", "*.p12", "*.csv"}}};

TEST_F(EscolheArquivoTest, PatternsMatchEitherLetterCase)
{
    EXPECT_EQ(padraoSemCaixa("*.pfx"), "*.[pP][fF][xX]");
    EXPECT_EQ(padraoSemCaixa("*.p12"), "*.[pP]12");
    GtkFileFilter* filtro = gtk_file_filter_new();
    g_object_ref_sink(filtro);
    for (const std::string& p : kFiltros[0].second)
        gtk_file_filter_add_pattern(filtro, padraoSemCaixa(p).c_str());
    for (const auto& [nome, oferecido] : {std::pair{"CERT.PFX", true}, {"cert.pfx", true}, {"Lote.CSV", true},
                                          {"outro.P12", true}, {"notas.txt", false}, {"pfx", false}}) {
        GtkFileFilterInfo info{};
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
        if (!j || visto)
            return;
        visto = true;
        pergunta = gtk_file_chooser_get_do_overwrite_confirmation(GTK_FILE_CHOOSER(j));
        gchar* nome = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(j));
        proposto = nome ? nome : "";
        g_free(nome);
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(j), GTK_RESPONSE_CANCEL)));
    });
    // 300 bytes, the last characters two bytes each: the cut may not split one.
    const std::string longo = std::string(253, 'a') + "\xc3\xa7\xc3\xa7\xc3\xa7" + std::string(41, 'b');
    EXPECT_EQ(escolheArquivoSalvar("Salvar relatório", longo), "");
    EXPECT_TRUE(visto);
    EXPECT_TRUE(pergunta) << "replacing a file must be asked";
    EXPECT_EQ(proposto, std::string(253, 'a') + "\xc3\xa7");
    EXPECT_EQ(cortaUtf8(longo, 254), std::string(253, 'a'));
    EXPECT_EQ(cortaUtf8("curto", 255), "curto");
}

TEST_F(EscolheArquivoTest, TheChooserIsModalOverTheDialogThatAsked)
{
    SolicitaInformacaoDlg dono("Dono", "", "", false);
    GtkWidget* sobre = nullptr;
    bool modal = false;
    comDialogo(dono, [&] {
        Ticker passo([&] {
            GtkWidget* j = seletor("Abrir arquivo de certificado(s)");
            if (!j || sobre)
                return;
            sobre = GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(j)));
            modal = gtk_window_get_modal(GTK_WINDOW(j));
            gtk_dialog_response(GTK_DIALOG(j), GTK_RESPONSE_CANCEL);
        });
        EXPECT_EQ(escolheArquivoAbrir("Abrir arquivo de certificado(s)", kFiltros), "");
    });
    EXPECT_EQ(sobre, dono.obtemJanela());
    EXPECT_TRUE(modal);
}

} // namespace
} // namespace Qor::Test
