/*
 * Drives the text prompt and the compartment chooser with simulated keys and clicks, and checks
 * the answer each one gives. Where a test owns the dialog, the closure passed to comDialogo acts
 * on the open window, and the answer is read once comDialogo has returned. The prompt reached
 * through KMS::App is driven by a Ticker instead, since that call gives back only the final text.
 * The compartment tests need a KmsSimStore alive while the chooser runs, because it is the source
 * of the compartments offered.
 */
#include "DialogoFixture.h"
#include "KmsSim.h"
#include "KmsSimStore.h"

#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/ExibidoresGtk.h>
#include <Qor/KMS/Plugin/SelecionaCompartimentoDlg.h>
#include <Qor/KMS/Plugin/SolicitaInformacaoDlg.h>

using namespace Qor::KMS::Plugin;

namespace Qor::Test {
namespace {

using SolicitaInformacaoDlgTest = DialogoTest;

TEST_F(SolicitaInformacaoDlgTest, TypedTextArrivesWholeWhateverKeysItHolds)
{
    // "4" is the key code Return has on another system: typed, it must stay text.
    const struct {
        const char* titulo;
        bool oculto;
        const char* digitado;
    } casos[] = {
        {"Identificador do certificado", false, "chave4"},
        {"Senha do certificado", true, "ab4c"},
        {"Senha do certificado", true, "4 r4"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.digitado);
        SolicitaInformacaoDlg dlg(c.titulo, "Informe.", "", c.oculto);
        GtkWidget* dados = GtkTest::widget(dlg.builder(), "en_dados");
        comDialogo(dlg, [&] {
            GtkTest::type(dados, c.digitado);
            // Return must wait until the entry holds the whole text, or a shorter one would be
            // confirmed. A failed ASSERT here leaves only the closure, so the checks after
            // comDialogo still run.
            ASSERT_TRUE(GtkTest::iterateUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(dados))) == c.digitado; }));
            EXPECT_TRUE(dlg.aberto());
            GtkTest::sendKey(dados, GDK_KEY_Return);
            EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
        });
        EXPECT_EQ(dlg.resposta(), c.digitado);
        EXPECT_EQ(gtk_entry_get_visibility(GTK_ENTRY(dados)), !c.oculto);
        // Masking with '*' hides the text on screen only; the buffer type is what keeps a password
        // out of ordinary, pageable memory.
        if (c.oculto) {
            EXPECT_EQ(gtk_entry_get_invisible_char(GTK_ENTRY(dados)), gunichar('*'));
            EXPECT_STREQ(G_OBJECT_TYPE_NAME(gtk_entry_get_buffer(GTK_ENTRY(dados))), "GcrSecureEntryBuffer");
        }
    }
}

TEST_F(SolicitaInformacaoDlgTest, ReturnInAnEmptyEntryDoesNothingAndCancelGivesNothing)
{
    SolicitaInformacaoDlg dlg("Senha do certificado", "Informe.", "", true);
    GtkWidget* dados = GtkTest::widget(dlg.builder(), "en_dados");
    GtkWidget* continuar = GtkTest::widget(dlg.builder(), "bt_continuar");
    comDialogo(dlg, [&] {
        // Both Return keys are tried, and drain handles the pending events first, so that a dialog
        // closing by mistake would be seen by the check on aberto.
        GtkTest::sendKey(dados, GDK_KEY_Return);
        GtkTest::sendKey(dados, GDK_KEY_KP_Enter);
        GtkTest::drain();
        EXPECT_TRUE(dlg.aberto());
        EXPECT_FALSE(gtk_widget_get_sensitive(continuar));
        // Cancelling with "x" typed is the stronger case: the answer must be empty because of the
        // cancel, not because the entry was.
        GtkTest::type(dados, "x");
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return gtk_widget_get_sensitive(continuar); }));
        gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_cancelar")));
    });
    EXPECT_EQ(dlg.resposta(), "");
    EXPECT_EQ(gtk_entry_get_text_length(GTK_ENTRY(dados)), 0u);
}

TEST_F(SolicitaInformacaoDlgTest, AnInitialValueIsConfirmedByReturnWithTheButtonStillOff)
{
    SolicitaInformacaoDlg dlg("Identificador do certificado", "Informe.", "sugerido", false);
    GtkWidget* dados = GtkTest::widget(dlg.builder(), "en_dados");
    comDialogo(dlg, [&] {
        EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(dados))), "sugerido");
        // The entry holds text but the button is insensitive, so Return has to confirm by a way
        // that does not depend on the button.
        EXPECT_FALSE(gtk_widget_get_sensitive(GtkTest::widget(dlg.builder(), "bt_continuar")));
        GtkTest::sendKey(dados, GDK_KEY_Return);
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
    });
    EXPECT_EQ(dlg.resposta(), "sugerido");
}

TEST_F(SolicitaInformacaoDlgTest, TheOperationsPromptIsThisDialogOnceInstalled)
{
    // The previous displayers are kept and put back before the expectation, so that a failed check
    // does not leave the GTK ones installed.
    const KMS::App::Exibidores antigos = instalaExibidoresGtk();
    std::string resposta;
    Ticker passo([&] {
        static bool digitado = false;
        GtkWidget* janela = GtkTest::findWindow("Identificador do certificado");
        if (!janela || digitado)
            return;
        // Set before typing, so that a later tick does not type the text again while the window is
        // still there.
        digitado = true;
        // The focused widget is used, so the test also needs the prompt to open with the focus in
        // its entry.
        GtkWidget* entrada = gtk_window_get_focus(GTK_WINDOW(janela));
        GtkTest::type(entrada, "chave4");
        GtkTest::sendKey(entrada, GDK_KEY_Return);
    });
    resposta = KMS::App::solicitaInformacao("Identificador do certificado", "Informe o identificador.", "", false);
    KMS::App::defineExibidores(antigos);
    EXPECT_EQ(resposta, "chave4");
}

TEST_F(SolicitaInformacaoDlgTest, OneCompartmentIsChosenWithoutADialogAndNoneGivesNothing)
{
    KmsSim sim(R"({"accounts": [{"username": "ana", "password": "x", "compartments": []}]})");
    {
        // The block ends the empty store before another is made for the same user.
        KmsSimStore vazio(sim, "ana", "refresh-ana", {});
        EXPECT_EQ(SelecionaCompartimentoDlg::selecionaCompartimento("Escolha", nullptr), nullptr);
    }
    KmsSimStore um(sim, "ana", "refresh-ana", {{"c-um", KMS::API::Compartimento::Tipo::PIN, {}, "Ana"}});
    const auto escolhido = SelecionaCompartimentoDlg::selecionaCompartimento("Escolha", nullptr);
    ASSERT_NE(escolhido, nullptr);
    EXPECT_EQ(escolhido->getUuid(), "c-um");
    EXPECT_TRUE(QorGtkDlg::dialogosAbertos().empty());
}

TEST_F(SolicitaInformacaoDlgTest, ReturnInTheListConfirmsTheSelectedCompartment)
{
    KmsSim sim(R"({"accounts": [{"username": "ana", "password": "x", "compartments": []}]})");
    KmsSimStore store(sim, "ana", "refresh-ana",
                      {{"c-a", KMS::API::Compartimento::Tipo::PIN, {}, "Ana"},
                       {"c-b", KMS::API::Compartimento::Tipo::OTP, {}, "Bia"}});
    SelecionaCompartimentoDlg dlg("Escolha o compartimento.");
    GtkWidget* lista = GtkTest::widget(dlg.builder(), "cb_compartimentos");
    comDialogo(dlg, [&] {
        EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(lista)), 0);
        // Row 1 is chosen because row 0 is the starting one: "c-b" at the end can only come from
        // this selection.
        gtk_combo_box_set_active(GTK_COMBO_BOX(lista), 1);
        gchar* texto = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(lista));
        EXPECT_STREQ(texto, "Bia");
        // GTK hands over a new string here, which the caller must free.
        g_free(texto);
        gtk_widget_grab_focus(lista);
        // Grabbing the focus on a combo box may give it to a widget inside, so the key goes to
        // whichever widget holds it.
        GtkTest::sendKey(gtk_window_get_focus(GTK_WINDOW(dlg.obtemJanela())), GDK_KEY_Return);
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
    });
    ASSERT_NE(dlg.selecionado(), nullptr);
    EXPECT_EQ(dlg.selecionado()->getUuid(), "c-b");
}

} // namespace
} // namespace Qor::Test
