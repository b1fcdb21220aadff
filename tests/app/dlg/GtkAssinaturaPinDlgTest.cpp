/*
 * Drives the PIN dialog through its three kinds and checks what it shows and what it leaves
 * behind: the PIN, the description, the period in seconds and the stored period index. The tests
 * that open it hand comDialogo a script that works the widgets while the dialog is up, then read
 * the results from dlg once that returns; the last test only inspects the built widgets. The
 * stored index lives in VudIvaConf and outlasts each dialog, so a test that checks it writes it
 * first.
 */
#include "DialogoFixture.h"
#include "Poll.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/GtkAssinaturaPinDlg.h>
#include <Qor/KMS/Plugin/Gui.h>

using namespace Qor::KMS::Plugin;

namespace Qor::Test {
namespace {

class GtkAssinaturaPinDlgTest : public DialogoTest {
protected:
    // The key carries no certificate, which is what lets the label test expect the second
    // argument, the identifier, as the name shown.
    static std::shared_ptr<KMS::API::Chave> chave()
    {
        return std::make_shared<KMS::API::Chave>("k-sem-certificado", "assinatura-de-contratos");
    }
    static GtkWidget* w(QorGtkDlg& dlg, const char* id) { return GtkTest::widget(dlg.builder(), id); }
    static unsigned int indiceGuardado() { return KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(); }
    static void guardaIndice(unsigned int i) { KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(i); }
};

TEST_F(GtkAssinaturaPinDlgTest, KindsPeriodsAndWhatIsRemembered)
{
    // Stored index before, kind, Down presses in the period list, then the PIN and Enter.
    const struct {
        unsigned int guardado;
        int tipo;
        int descidas;
        const char* descricao;
        bool periodoVisivel;
        bool periodoSensivel;
        // The entry active as the dialog opens, before any step. An index past the list is not
        // kept: 7 opens at entry 1, and accepting that gives 60 seconds and stores 1.
        int entradaInicial;
        // What the accepted entry amounts to: entry 3 gives 86400, entry 4 gives 604800, and entry
        // 0 gives 0, meaning no period.
        std::uint32_t segundos;
        unsigned int guardadoDepois;
    } casos[] = {
        {3, DLG_ASSINATURA, 0, "Contrato", true, true, 3, 86400, 3},
        {7, DLG_ASSINATURA, 0, "Contrato", true, true, 1, 60, 1},
        {0, DLG_ASSINATURA, 4, "Contrato", true, true, 0, 604800, 4},
        // Sign only: the greyed row says no period, and the user's choice is kept for later.
        {3, DLG_ASSINATURA_SEM_PRE_AUTORIZACAO, 0, "Contrato", true, false, 0, 0, 3},
        // A pre-authorisation asks no description: an empty one does not block the PIN.
        {2, DLG_PRE_AUTORIZACAO, 0, "", false, true, 0, 0, 2},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE("tipo " + std::to_string(c.tipo) + " guardado " + std::to_string(c.guardado));
        guardaIndice(c.guardado);
        KMS::API::TermoDeAutorizacao termo("editor", c.descricao);
        GtkAssinaturaPinDlg dlg(chave(), termo, c.tipo);
        GtkWidget* combo = w(dlg, "combo_preautorizacao");
        GtkWidget* pin = w(dlg, "entry_pin");
        comDialogo(dlg, [&] {
            EXPECT_EQ(gtk_widget_get_visible(w(dlg, "box_preAutorizacao")), c.periodoVisivel);
            EXPECT_EQ(gtk_widget_is_sensitive(combo), c.periodoSensivel);
            EXPECT_EQ(gtk_widget_get_visible(w(dlg, "box_descricao")), c.tipo != DLG_PRE_AUTORIZACAO);
            EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(combo)), c.entradaInicial);
            // Moves the active entry through the combo's API, one at a time and without key
            // events: from 0, four steps reach 4, the last entry.
            for (int i = 0; i < c.descidas; ++i)
                gtk_combo_box_set_active(GTK_COMBO_BOX(combo), gtk_combo_box_get_active(GTK_COMBO_BOX(combo)) + 1);
            EXPECT_FALSE(gtk_widget_get_sensitive(w(dlg, "bt_assinar")));
            GtkTest::type(pin, "90210");
            EXPECT_TRUE(gtk_widget_get_sensitive(w(dlg, "bt_assinar")));
            GtkTest::sendKey(pin, GDK_KEY_Return);
            // Closing is awaited inside the script, so a dialog that ignores Enter fails here and
            // not only in the results below.
            EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
        });
        EXPECT_EQ(dlg.pin, "90210");
        EXPECT_EQ(dlg.descricao, c.descricao);
        EXPECT_EQ(dlg.segundosPreAutorizacao, c.segundos);
        EXPECT_EQ(indiceGuardado(), c.guardadoDepois);
    }
}

TEST_F(GtkAssinaturaPinDlgTest, CancelGivesNoPinAndStoresNothing)
{
    guardaIndice(2);
    KMS::API::TermoDeAutorizacao termo("editor", "Contrato");
    GtkAssinaturaPinDlg dlg(chave(), termo, DLG_ASSINATURA);
    // This pointer is used again after the dialog has closed, so dlg must stay in scope until the
    // last check on it.
    GtkWidget* pin = w(dlg, "entry_pin");
    comDialogo(dlg, [&] {
        // Moves away from the stored 2, so that finding 2 afterwards shows that Cancel did not
        // write the choice.
        gtk_combo_box_set_active(GTK_COMBO_BOX(w(dlg, "combo_preautorizacao")), 4);
        GtkTest::type(pin, "1");
        EXPECT_TRUE(gtk_widget_get_sensitive(w(dlg, "bt_assinar")));
        GtkTest::sendKey(pin, GDK_KEY_BackSpace);
        EXPECT_FALSE(gtk_widget_get_sensitive(w(dlg, "bt_assinar")));
        // The entry holds text when Escape arrives; an empty dlg.pin then means the PIN was
        // dropped, not that none was typed.
        GtkTest::type(pin, "55");
        GtkTest::sendKey(pin, GDK_KEY_Escape);
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
    });
    EXPECT_TRUE(dlg.pin.empty());
    EXPECT_EQ(indiceGuardado(), 2u);
    // The typed PIN lives in locked memory, hidden on screen.
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(gtk_entry_get_buffer(GTK_ENTRY(pin))), "GcrSecureEntryBuffer");
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(pin)));
}

TEST_F(GtkAssinaturaPinDlgTest, EmptyDescriptionOfASignatureIsRefusedWithAMessage)
{
    KMS::API::TermoDeAutorizacao termo("editor", "");
    GtkAssinaturaPinDlg dlg(chave(), termo, DLG_ASSINATURA);
    GtkWidget* pin = w(dlg, "entry_pin");
    std::string mensagem;
    // The message box runs its own loop inside the Enter handler: it is answered from there.
    Ticker caixa([&] {
        GtkWidget* alerta = GtkTest::findWindow("Atenção!");
        // The ticker fires repeatedly: it waits for a mapped box and, with mensagem doubling as
        // the answered flag, reads and answers it once.
        if (!alerta || !mensagem.empty() || !gtk_widget_get_mapped(alerta))
            return;
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(alerta));
        GList* filhos = gtk_container_get_children(GTK_CONTAINER(area));
        // Copied into a string before the response, after which the label may be gone. Freeing the
        // list below leaves the widgets alone.
        mensagem = gtk_label_get_text(GTK_LABEL(filhos->data));
        g_list_free(filhos);
        gtk_dialog_response(GTK_DIALOG(alerta), GTK_RESPONSE_OK);
    });
    comDialogo(dlg, [&] {
        GtkTest::type(pin, "123");
        // A PIN alone does not enable the button while the description is empty, yet Enter in the
        // entry still reaches the check that raises the message.
        EXPECT_FALSE(gtk_widget_get_sensitive(w(dlg, "bt_assinar")));
        GtkTest::sendKey(pin, GDK_KEY_Return);
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return !mensagem.empty(); }));
        EXPECT_TRUE(dlg.aberto());
    });
    EXPECT_EQ(mensagem, "Para realizar a assinatura deve ser informado uma descrição.");
    EXPECT_TRUE(dlg.pin.empty());
}

TEST_F(GtkAssinaturaPinDlgTest, ShowsTheApplicationAndTheCertificateNameShortened)
{
    KMS::API::TermoDeAutorizacao termo("um-editor-de-documentos-com-nome-longo", "Contrato");
    GtkAssinaturaPinDlg dlg(chave(), termo, DLG_ASSINATURA);
    GtkWidget* aplicacao = w(dlg, "label_aplicacao");
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(aplicacao)), "um-editor-de-documentos-com-nome-longo");
    // Shortening happens only in drawing: the label keeps all 38 characters, shows at most about
    // 16, and the tooltip gives the full name.
    EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(aplicacao)), PANGO_ELLIPSIZE_END);
    EXPECT_EQ(gtk_label_get_max_width_chars(GTK_LABEL(aplicacao)), 16);
    gchar* dica = gtk_widget_get_tooltip_text(aplicacao);
    EXPECT_STREQ(dica, "um-editor-de-documentos-com-nome-longo");
    g_free(dica);
    // Without a certificate the key is named by its identifier.
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(w(dlg, "label_nomeCertificado"))), "assinatura-de-contratos");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(w(dlg, "entry_descricao"))), "Contrato");
    GtkWidget* combo = w(dlg, "combo_preautorizacao");
    // Five top-level entries make 0 to 4 the valid indexes, which the stored 7 and the four steps
    // in the first test rely on.
    EXPECT_EQ(gtk_tree_model_iter_n_children(gtk_combo_box_get_model(GTK_COMBO_BOX(combo)), nullptr), 5);
    for (const char* id : {"entry_descricao", "combo_preautorizacao", "entry_pin", "bt_cancelar", "bt_assinar"})
        EXPECT_FALSE(nomeAcessivel(w(dlg, id)).empty()) << id;
}

} // namespace
} // namespace Qor::Test
