/*
 * Drives the connection settings dialog through its real GTK widgets, then compares the
 * configuration object, and in one test the database rows, with what was typed. The fixture writes
 * the same "antes" values before each test, so a refused or cancelled save shows as those old
 * values still being in place. Clicks happen inside comDialogo, while a Ticker callback looks for
 * the alert box and answers it, so the box is dealt with even if the click does not return before
 * it closes. Checks cover the whole set of values, because a save must store all of them or none.
 */
#include "DialogoFixture.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/QorConfiguracoesWeb.h>

using namespace Qor::KMS::Plugin;
using Qor::KMS::Conf::VudIvaConf;

namespace Qor::Test {
namespace {

class QorConfiguracoesWebTest : public DialogoTest {
protected:
    void SetUp() override
    {
        DialogoTest::SetUp();
        // Values saved by one test would otherwise be the starting point of the next, since the
        // tests reach the configuration through the same getInstance call.
        restaura();
    }

    // Also called for each row of the table test. The addresses, the proxy switch and the timeout
    // differ from what the tests later save, so an assertion can tell an old value from a new one.
    // The proxy login and password are not among the values reset.
    static void restaura()
    {
        auto& conf = VudIvaConf::getInstance(false);
        conf.setUrlWs("https://kms.antes.example/kms");
        conf.setUrlPortal("https://portal.antes.example");
        conf.setProxyPorta(3128);
        conf.setProxyURL("proxy.antes.example");
        conf.setProxyUtilizar(false);
        conf.setWSTimeout(30);
    }

    // Replaces the whole text of the entry at once, without simulating key presses; the id must
    // name a GtkEntry.
    static void escreve(QorGtkDlg& dlg, const char* id, const std::string& texto)
    {
        gtk_entry_set_text(GTK_ENTRY(GtkTest::widget(dlg.builder(), id)), texto.c_str());
    }
    // GTK emits "toggled" only when the state really changes, so asking for the state the button
    // already has runs no handler in the dialog.
    static void marca(QorGtkDlg& dlg, const char* id, bool ativo)
    {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(GtkTest::widget(dlg.builder(), id)), ativo);
    }
    // This is the effective state: GTK also reports a widget as insensitive when one of its
    // containers is disabled.
    static bool sensivel(QorGtkDlg& dlg, const char* id)
    {
        return gtk_widget_is_sensitive(GtkTest::widget(dlg.builder(), id));
    }

    // Presses OK (or Return) and answers the alert the dialog shows, if any: its text, or ""
    // when the dialog closed without one.
    static std::string confirma(QorConfiguracoesWeb& dlg, bool comEnter = false)
    {
        std::string alerta;
        bool fechado = false;
        // The callback holds references to the locals above, so the Ticker is declared after them
        // and is therefore destroyed before them.
        Ticker passo([&] {
            GtkWidget* caixa = GtkTest::findWindow("Atenção!");
            // Once a text has been captured the later ticks do nothing, so the same box is not
            // answered twice.
            if (!caixa || !alerta.empty())
                return;
            // The box's text, then its close, as a user would read and answer it.
            alerta = GtkTest::messageText(caixa);
            if (GTK_IS_MESSAGE_DIALOG(caixa))
                gtk_dialog_response(GTK_DIALOG(caixa), GTK_RESPONSE_OK);
        });
        comDialogo(dlg, [&] {
            // The key goes to the proxy check box and not to the OK button, so the save depends on
            // how the dialog itself handles Return.
            if (comEnter)
                GtkTest::sendKey(GtkTest::widget(dlg.builder(), "check_habilitarProxy"), GDK_KEY_Return);
            else
                gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_ok")));
            // Either outcome ends the wait: the dialog has closed, or an alert has been captured.
            // The result is checked after comDialogo, so a click that leads to neither fails the
            // test.
            fechado = GtkTest::iterateUntil([&] { return !dlg.aberto() || !alerta.empty(); });
            // Waits until the answered box is really gone, so that the next dialog's Ticker cannot
            // pick up a leftover window with the same title. Without an alert the condition should
            // already hold.
            GtkTest::iterateUntil([&] { return GtkTest::findWindow("Atenção!") == nullptr; });
            if (!alerta.empty()) {
                EXPECT_TRUE(dlg.aberto()) << "a refused save leaves the dialog open";
            }
        });
        EXPECT_TRUE(fechado);
        return alerta;
    }
};

// Each row also changes the proxy address and switch to valid values, so a save that stopped
// halfway would show up in fields other than the wrong one.
TEST_F(QorConfiguracoesWebTest, EveryFieldIsCheckedBeforeAnythingIsStored)
{
    // 8 + 102400 + 12 characters, 102420 in all. It has the shape of an ordinary https address,
    // and both address fields are expected to refuse it.
    const std::string longa = "https://" + std::string(100 * 1024, 'a') + ".example.com";
    const std::string url = "URL mal formada!", porta = "Porta do proxy inválida! Informe um número de 1 a 65535.";
    // For the port, "8,080" is stored as 8080 but "80 80" is refused; 65535 is the last value
    // accepted, while 0, -1 and 70000 are out of range. An empty port is accepted and ends as
    // 3128, the same port restaura sets. For the addresses, a port, path, query and fragment are
    // allowed, while localhost, a numeric IP, capitals in the host, a space and an empty text are
    // refused.
    const struct {
        std::string kms, portal, porta;
        std::string alerta; // empty: saved
        // Read only for the rows that save; the refused rows carry 0 as a filler.
        unsigned short portaGuardada;
    } casos[] = {
        {"https://kms.exemplo.com.br:8443/kms/rest?a=1#x", "https://portal.exemplo.com", "8080", "", 8080},
        {"https://kms.exemplo.com", "https://portal.exemplo.com", "8,080", "", 8080},
        {"https://kms.exemplo.com", "https://portal.exemplo.com", "", "", 3128},
        {"https://kms.exemplo.com", "https://portal.exemplo.com", "65535", "", 65535},
        {"https://kms.exemplo.com", "https://portal.exemplo.com", "70000", porta, 0},
        {"https://kms.exemplo.com", "https://portal.exemplo.com", "0", porta, 0},
        {"https://kms.exemplo.com", "https://portal.exemplo.com", "-1", porta, 0},
        {"https://kms.exemplo.com", "https://portal.exemplo.com", "abc", porta, 0},
        {"https://kms.exemplo.com", "https://portal.exemplo.com", "80 80", porta, 0},
        {"https://localhost:8443", "https://portal.exemplo.com", "", url, 0},
        {"https://kms.EXEMPLO.COM", "https://portal.exemplo.com", "", url, 0},
        {"https://127.0.0.1:8443", "https://portal.exemplo.com", "", url, 0},
        {"", "https://portal.exemplo.com", "", url, 0},
        {"https://kms exemplo.com", "https://portal.exemplo.com", "", url, 0},
        {"https://kms.exemplo.com", "portal", "", url, 0},
        {longa, "https://portal.exemplo.com", "", url, 0},
        {"https://kms.exemplo.com", longa, "", url, 0},
        // Both wrong: the addresses are named first.
        {"https://kms.exemplo.com", "portal", "abc", url, 0},
    };
    for (const auto& c : casos) {
        // Addresses are cut to 60 characters, so a failure in a row with the long address stays
        // readable.
        SCOPED_TRACE(c.kms.substr(0, 60) + " | " + c.portal.substr(0, 60) + " | " + c.porta);
        // Must come before the dialog is built, because the dialog loads the stored values in its
        // constructor, and a row that saved would leave its values to the next one.
        restaura();
        QorConfiguracoesWeb dlg(false);
        escreve(dlg, "entre_web_kms", c.kms);
        escreve(dlg, "entre_web_portal", c.portal);
        escreve(dlg, "entry_proxy_porta", c.porta);
        escreve(dlg, "entry_proxy_endereco", "proxy.novo.example");
        marca(dlg, "check_habilitarProxy", true);
        EXPECT_EQ(confirma(dlg), c.alerta);
        auto& conf = VudIvaConf::getInstance(false);
        if (c.alerta.empty()) {
            EXPECT_EQ(conf.getUrlWs(), c.kms);
            EXPECT_EQ(conf.getUrlPortal(), c.portal);
            EXPECT_EQ(conf.getProxyPorta(), c.portaGuardada);
            EXPECT_TRUE(conf.getProxyUtilizar());
            EXPECT_EQ(conf.getProxyURL(), "proxy.novo.example");
        } else {
            // The address, port and proxy values must all be the old ones, including those that
            // were typed correctly in this row.
            EXPECT_EQ(conf.getUrlWs(), "https://kms.antes.example/kms");
            EXPECT_EQ(conf.getUrlPortal(), "https://portal.antes.example");
            EXPECT_EQ(conf.getProxyPorta(), 3128);
            EXPECT_FALSE(conf.getProxyUtilizar());
            EXPECT_EQ(conf.getProxyURL(), "proxy.antes.example");
        }
    }
}

// Uses three dialogs in sequence: the first saves credentials, the second clears them through the
// switches, and the third is only inspected to see what was loaded.
TEST_F(QorConfiguracoesWebTest, ProxyCredentialsFollowTheirSwitchAndTheSwitchesGateTheFields)
{
    {
        QorConfiguracoesWeb dlg(false);
        // restaura stored the proxy as off, so this leaves the box as loaded and the next check
        // looks at the initial state.
        marca(dlg, "check_habilitarProxy", false);
        EXPECT_FALSE(sensivel(dlg, "entry_proxy_endereco"));
        marca(dlg, "check_habilitarProxy", true);
        // With the proxy still on, this second switch alone is enough to disable the address
        // field.
        marca(dlg, "check_proxySO", true);
        EXPECT_FALSE(sensivel(dlg, "entry_proxy_endereco"));
        marca(dlg, "check_proxySO", false);
        marca(dlg, "check_exigeAutenticacao", true);
        EXPECT_TRUE(sensivel(dlg, "entry_proxy_senha"));
        escreve(dlg, "entry_proxy_usuario", "operador");
        escreve(dlg, "entry_proxy_senha", "s3gredo");
        GtkWidget* senha = GtkTest::widget(dlg.builder(), "entry_proxy_senha");
        EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(senha)));
        // Compares the type by its GObject name. This buffer class comes from the gcr library and
        // keeps its text in non-pageable memory, unlike GTK's default entry buffer.
        EXPECT_STREQ(G_OBJECT_TYPE_NAME(gtk_entry_get_buffer(GTK_ENTRY(senha))), "GcrSecureEntryBuffer");
        // Differs from the 30 set by restaura, so reading 45 later proves that the spin button's
        // value was saved.
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(GtkTest::widget(dlg.builder(), "spin_timeout")), 45);
        EXPECT_EQ(confirma(dlg, true), "") << "Return saves";
    }
    // Held as a reference and read again after the second dialog, so the later checks see what
    // that dialog stored.
    auto& conf = VudIvaConf::getInstance(false);
    EXPECT_EQ(conf.getProxyLogin(), "operador");
    EXPECT_EQ(conf.getProxySenha(), "s3gredo");
    EXPECT_EQ(conf.getWSTimeout(), 45u);
    {
        QorConfiguracoesWeb dlg(false);
        EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(GtkTest::widget(dlg.builder(), "check_exigeAutenticacao"))));
        // The credential entries are not edited here: switching the boxes off must be enough to
        // empty the stored login and password.
        marca(dlg, "check_exigeAutenticacao", false);
        marca(dlg, "check_habilitarProxy", false);
        EXPECT_EQ(confirma(dlg), "");
    }
    EXPECT_EQ(conf.getProxyLogin(), "");
    EXPECT_EQ(conf.getProxySenha(), "");
    QorConfiguracoesWeb dlg(true);
    EXPECT_EQ(gtk_notebook_get_n_pages(GTK_NOTEBOOK(GtkTest::widget(dlg.builder(), "notebook"))), 1);
    EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(GtkTest::widget(dlg.builder(), "entry_proxy_usuario")))), "");
    // The range is 1 to 999, and 45 shows that the second save kept the timeout written by the
    // first.
    GtkAdjustment* ajuste = gtk_spin_button_get_adjustment(GTK_SPIN_BUTTON(GtkTest::widget(dlg.builder(), "spin_timeout")));
    EXPECT_EQ(gtk_adjustment_get_lower(ajuste), 1);
    EXPECT_EQ(gtk_adjustment_get_upper(ajuste), 999);
    EXPECT_EQ(gtk_adjustment_get_value(ajuste), 45);
}

TEST_F(QorConfiguracoesWebTest, AStoreThatRefusesTheWriteKeepsTheDialogOpenAndStoresNothing)
{
    // The proxy login is among the last values written: the ones before it must be undone too.
    execDb(TestStore::dbFile(), "CREATE TRIGGER recusa BEFORE INSERT ON configuracao WHEN NEW.nome = 'proxy.login' "
                                "BEGIN SELECT RAISE(ABORT, 'disco cheio'); END");
    // Removes the trigger however the test ends, so later writes are not refused. IF EXISTS is
    // needed because the test normally drops it itself before this destructor runs.
    struct Remove {
        ~Remove() { execDb(TestStore::dbFile(), "DROP TRIGGER IF EXISTS recusa"); }
    } remove;
    QorConfiguracoesWeb dlg(false);
    std::string alerta;
    // Answers the box only once it is mapped, meaning GTK has put it on screen.
    Ticker passo([&] {
        GtkWidget* caixa = GtkTest::findWindow("Atenção!");
        if (!caixa || !GTK_IS_MESSAGE_DIALOG(caixa) || !gtk_widget_get_mapped(caixa))
            return;
        alerta = GtkTest::messageText(caixa);
        gtk_dialog_response(GTK_DIALOG(caixa), GTK_RESPONSE_OK);
    });
    comDialogo(dlg, [&] {
        escreve(dlg, "entre_web_kms", "https://kms.novo.example/kms");
        escreve(dlg, "entre_web_portal", "https://portal.novo.example");
        escreve(dlg, "entry_proxy_porta", "8080");
        escreve(dlg, "entry_proxy_endereco", "proxy.novo.example");
        marca(dlg, "check_habilitarProxy", true);
        gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_ok")));
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return !alerta.empty() || !dlg.aberto(); }));
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return GtkTest::findWindow("Atenção!") == nullptr; }));
        EXPECT_EQ(alerta, "Não foi possível salvar as configurações de conexão.");
        EXPECT_TRUE(dlg.aberto());
        // Reads the rows straight from the database file, so values held in memory cannot hide a
        // partial write. The switch is stored as text, "0" for off.
        for (const auto& [nome, valor] : {std::pair{"kms.url", "https://kms.antes.example/kms"},
                                          {"portal.url", "https://portal.antes.example"},
                                          {"proxy.url", "proxy.antes.example"},
                                          {"proxy.porta", "3128"},
                                          {"proxy.ativado", "0"}})
            EXPECT_EQ(settingIn(TestStore::dbFile(), nome), valor) << nome;
        // The object in memory must go back to the old values as well, not just the file.
        auto& conf = VudIvaConf::getInstance(false);
        EXPECT_EQ(conf.getUrlWs(), "https://kms.antes.example/kms");
        EXPECT_FALSE(conf.getProxyUtilizar());

        // The typed values are still there: once the store takes writes again, OK saves them.
        execDb(TestStore::dbFile(), "DROP TRIGGER recusa");
        // The Ticker is still running, so an empty text at the end proves that the second attempt
        // raised no new alert.
        alerta.clear();
        gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_ok")));
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
        EXPECT_EQ(alerta, "");
    });
    auto& conf = VudIvaConf::getInstance(false);
    EXPECT_EQ(conf.getUrlWs(), "https://kms.novo.example/kms");
    EXPECT_EQ(conf.getProxyPorta(), 8080);
    EXPECT_TRUE(conf.getProxyUtilizar());
}

TEST_F(QorConfiguracoesWebTest, EscapeAndCancelStoreNothing)
{
    // VoidSymbol is never sent as a key; it only selects the pass that clicks the cancel button.
    for (guint tecla : {GDK_KEY_Escape, GDK_KEY_VoidSymbol}) {
        QorConfiguracoesWeb dlg(false);
        escreve(dlg, "entre_web_kms", "https://kms.outro.example");
        comDialogo(dlg, [&] {
            if (tecla == GDK_KEY_Escape)
                GtkTest::sendKey(GtkTest::widget(dlg.builder(), "check_habilitarProxy"), tecla);
            else
                gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_cancelar")));
            EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
        });
        EXPECT_EQ(VudIvaConf::getInstance(false).getUrlWs(), "https://kms.antes.example/kms");
    }
}

} // namespace
} // namespace Qor::Test
