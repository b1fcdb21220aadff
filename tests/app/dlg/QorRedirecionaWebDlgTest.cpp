/*
 * Drives the dialog that sends the user to a web page and the yes-or-no confirmation dialog
 * through their buttons, keys and window close. Pages are not really visited: ComUrlsAbertas
 * records the addresses asked for, and the tests compare that whole list. Each case gets a fresh
 * dialog, acts while comDialogo keeps it open and reads the outcome after it closed.
 */
#include "DialogoFixture.h"

#include <Qor/KMS/Plugin/ConfirmaDlg.h>
#include <Qor/KMS/Plugin/QorRedirecionaWebDlg.h>

#include <atomic>
#include <thread>

using namespace Qor::KMS::Plugin;

namespace Qor::Test {
namespace {

using QorRedirecionaWebDlgTest = DialogoTest;

TEST_F(QorRedirecionaWebDlgTest, KeysAndButtonsOpenThePageOnceOrNothing)
{
    const struct {
        const char* nome;
        std::function<void(QorRedirecionaWebDlg&)> faz;
        // Whether the action should open the page; the cases that should not must leave the list
        // of addresses empty.
        bool abre;
    } casos[] = {
        {"Return (focus on the go button)", [](QorRedirecionaWebDlg& d) { GtkTest::sendKey(GtkTest::widget(d.builder(), "bt_ir"), GDK_KEY_Return); }, true},
        {"KP_Enter", [](QorRedirecionaWebDlg& d) { GtkTest::sendKey(GtkTest::widget(d.builder(), "bt_ir"), GDK_KEY_KP_Enter); }, true},
        {"go button", [](QorRedirecionaWebDlg& d) { gtk_button_clicked(GTK_BUTTON(GtkTest::widget(d.builder(), "bt_ir"))); }, true},
        {"Escape", [](QorRedirecionaWebDlg& d) { GtkTest::sendKey(GtkTest::widget(d.builder(), "bt_ir"), GDK_KEY_Escape); }, false},
        {"close button", [](QorRedirecionaWebDlg& d) { gtk_button_clicked(GTK_BUTTON(GtkTest::widget(d.builder(), "bt_fechar"))); }, false},
        {"r4o typed", [](QorRedirecionaWebDlg& d) {
             // Typed characters, a digit among them, must neither press the focused button nor
             // close the window. The dialog is still open afterwards, so the case closes it
             // itself.
             GtkTest::type(GtkTest::widget(d.builder(), "bt_ir"), "r4o");
             EXPECT_TRUE(d.aberto());
             d.finalizaDlg();
         }, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        // Created anew in each round, so addresses from an earlier case cannot count in this one.
        ComUrlsAbertas urls;
        QorRedirecionaWebDlg dlg("Comprar certificado", "Cabeçalho", "Texto", "Ir para o portal", "https://portal/comprar");
        comDialogo(dlg, [&] {
            // The go button must hold the focus from the start, since that is what lets a plain
            // Return open the page.
            EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dlg.obtemJanela())), GtkTest::widget(dlg.builder(), "bt_ir"));
            c.faz(dlg);
            EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
        });
        // Comparing the full list also catches a page opened twice, as would happen if both the
        // window and the focused button acted on one Return.
        EXPECT_EQ(urls.urls->urls(), c.abre ? std::vector<std::string>{"https://portal/comprar"} : std::vector<std::string>{});
    }
}

TEST_F(QorRedirecionaWebDlgTest, FromATaskReturnsOnlyAfterTheUserClosedIt)
{
    ComUrlsAbertas urls;
    std::atomic<bool> voltou{false};
    std::thread tarefa([&] {
        // This static call builds the dialog itself and gives the test no object, so the window is
        // looked up by its title below.
        QorRedirecionaWebDlg::exibeRedireciona("Vencimento do plano", "Seu plano vence", "Renove.", "Renovar plano",
                                               "https://portal/renovar");
        voltou = true;
    });
    bool agiu = false;
    // The dialog's loop runs inside this thread's dispatch; the test acts from there.
    Ticker passo([&] {
        GtkWidget* janela = GtkTest::findWindow("Vencimento do plano");
        // Waits until the window is mapped, and acts once even though the ticks go on.
        if (agiu || !janela || !gtk_widget_get_mapped(janela))
            return;
        agiu = true;
        GtkTest::screenshot("redireciona");
        EXPECT_FALSE(voltou);
        GtkTest::sendKey(gtk_window_get_focus(GTK_WINDOW(janela)), GDK_KEY_Return);
    });
    // The loop runs until the task is back and only then is it joined, because the task's dialog
    // needs this thread.
    ASSERT_TRUE(GtkTest::iterateUntil([&] { return voltou.load(); }));
    tarefa.join();
    EXPECT_EQ(urls.urls->urls(), std::vector<std::string>{"https://portal/renovar"});
}

TEST_F(QorRedirecionaWebDlgTest, ConfirmationIsTrueOnlyForTheConfirmButton)
{
    const struct {
        const char* nome;
        std::function<void(ConfirmaDlg&)> faz;
        bool confirma;
    } casos[] = {
        {"confirm", [](ConfirmaDlg& d) { gtk_button_clicked(GTK_BUTTON(GtkTest::widget(d.builder(), "bt_confirmar"))); }, true},
        {"Return", [](ConfirmaDlg& d) { GtkTest::sendKey(GtkTest::widget(d.builder(), "bt_confirmar"), GDK_KEY_Return); }, true},
        {"close", [](ConfirmaDlg& d) { gtk_button_clicked(GTK_BUTTON(GtkTest::widget(d.builder(), "bt_fechar"))); }, false},
        {"Escape", [](ConfirmaDlg& d) { GtkTest::sendKey(GtkTest::widget(d.builder(), "bt_confirmar"), GDK_KEY_Escape); }, false},
        {"window manager", [](ConfirmaDlg& d) { gtk_window_close(GTK_WINDOW(d.obtemJanela())); }, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        // Empty arguments select the dialog's standard texts, which the next two checks read back.
        ConfirmaDlg dlg("", "", "");
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dlg.obtemJanela())), "Cancelar Pré-autorização");
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(GtkTest::widget(dlg.builder(), "label_msg"))),
                     "Deseja realmente cancelar a pré-autorização?");
        comDialogo(dlg, [&] {
            c.faz(dlg);
            EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
        });
        // Read after the close: only the button, or Return on it, may leave it true, and closing
        // by any other case here leaves it false.
        EXPECT_EQ(dlg.obtemConfirmacao(), c.confirma);
    }
    ConfirmaDlg proprio("Remover", "Remover a conta?", "Remover");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(GtkTest::widget(proprio.builder(), "bt_confirmar"))), "Remover");
    // The accessible name has to follow the custom label, otherwise a screen reader would announce
    // something other than what the button shows.
    EXPECT_EQ(nomeAcessivel(GtkTest::widget(proprio.builder(), "bt_confirmar")), "Remover");
}

} // namespace
} // namespace Qor::Test
