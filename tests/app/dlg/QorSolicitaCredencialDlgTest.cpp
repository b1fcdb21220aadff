/*
 * Exercises the credential dialog from three sides: built in the test and typed into, asked for
 * through the static obtemCredencial, and shown by a child process that is read through the
 * accessibility tree and closed from outside. Credentials are reduced to short texts by descreve,
 * so that the tables of cases can hold plain strings; the child is expected to print the same
 * "IND" when there is none. Where a test drives a dialog with comDialogo, the result is read after
 * that call has returned.
 */
#include "AtspiReader.h"
#include "DialogoFixture.h"
#include "JanelaX.h"
#include "Poll.h"
#include "ProgramaLido.h"
#include "TestEnvironment.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/QorSolicitaCredencialDlg.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace Qor::KMS::Plugin;
using Qor::KMS::API::Credenciais::Credencial;
using Qor::KMS::API::Credenciais::CredencialPSC;

namespace Qor::Test {
namespace {

using QorSolicitaCredencialDlgTest = DialogoTest;

// "PIN 1234", "OTP 123456", "PSC 1234 654321" or "IND".
std::string descreve(const std::shared_ptr<Credencial>& c)
{
    if (!c)
        return "IND";
    // A PSC carries two values, so it is told apart by its class and printed PIN first: "1234" and
    // "654321" give "PSC 1234 654321".
    if (auto psc = std::dynamic_pointer_cast<CredencialPSC>(c))
        return "PSC " + psc->getPin()->getValor() + " " + psc->getOtp()->getValor();
    return Credencial::tipoToString(c->getTipo()) + " " + c->getValor();
}

TEST_F(QorSolicitaCredencialDlgTest, WhatIsTypedGivesTheCredentialOrNone)
{
    // Keys typed into the PIN entry, then into the OTP entry, then the key that ends it (sent
    // to the last entry typed into).
    const struct {
        Credencial::Tipo tipo;
        const char* pin;
        const char* otp;
        guint fim;
        // Also selects the check on the window: "IND" with a key other than Escape means that the
        // form was refused and must still be open.
        const char* esperado;
    } casos[] = {
        {Credencial::PIN, "1234", "", GDK_KEY_Return, "PIN 1234"},
        {Credencial::PIN, "r4o", "", GDK_KEY_KP_Enter, "PIN r4o"},
        {Credencial::PIN, "", "", GDK_KEY_Return, "IND"},
        {Credencial::PIN, "1234", "", GDK_KEY_Escape, "IND"},
        {Credencial::OTP, "", "123456", GDK_KEY_Return, "OTP 123456"},
        {Credencial::OTP, "", "1234567", GDK_KEY_KP_Enter, "OTP 123456"},
        {Credencial::OTP, "", "12345", GDK_KEY_Return, "IND"},
        {Credencial::OTP, "", "12a45r6", GDK_KEY_Return, "IND"},
        {Credencial::OTP, "", "r4o", GDK_KEY_Escape, "IND"},
        {Credencial::PSC, "1234", "654321", GDK_KEY_Return, "PSC 1234 654321"},
        {Credencial::PSC, "", "654321", GDK_KEY_Return, "IND"},
        {Credencial::PSC, "9", "65432", GDK_KEY_KP_Enter, "IND"},
    };
    // Among the OTP cases, "1234567" is expected back as "123456", while "12345" is one digit
    // short and "12a45r6" holds only five digits, so neither is accepted.
    for (const auto& c : casos) {
        SCOPED_TRACE(std::to_string(c.tipo) + " pin=" + c.pin + " otp=" + c.otp + " " + gdk_keyval_name(c.fim));
        QorSolicitaCredencialDlg dlg(c.tipo, "Credencial", "Informe.", true);
        GtkWidget* pin = GtkTest::widget(dlg.builder(), "entry_pin");
        GtkWidget* otp = GtkTest::widget(dlg.builder(), "entry_otp");
        comDialogo(dlg, [&] {
            GtkWidget* ultima = pin;
            if (*c.pin) {
                GtkTest::type(pin, c.pin);
                ASSERT_TRUE(GtkTest::iterateUntil([&] { return gtk_entry_get_text_length(GTK_ENTRY(pin)) > 0; }));
            }
            if (*c.otp) {
                GtkTest::type(otp, c.otp);
                ultima = otp;
            }
            // Typing never closes the dialog (Escape is 9, not "r", by key value).
            EXPECT_TRUE(dlg.aberto());
            GtkTest::sendKey(ultima, c.fim);
            // There are two ways to "IND": Return on an empty PIN must leave the window open,
            // whereas Escape closes it even with "1234" typed. The credential is null in both.
            if (std::string(c.esperado) == "IND" && c.fim != GDK_KEY_Escape)
                EXPECT_TRUE(dlg.aberto()) << "an invalid form stays open";
            else
                EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
        });
        EXPECT_EQ(descreve(dlg.resultado()), c.esperado);
    }
}

// Takes the form through valid, invalid and valid again ("7", BackSpace, "7") to show that the
// confirm button follows the entry in both directions, not just on the first key.
TEST_F(QorSolicitaCredencialDlgTest, ConfirmFollowsTheFieldsAndCancelGivesNothing)
{
    QorSolicitaCredencialDlg dlg(Credencial::PIN, "Credencial", "Informe.", true);
    GtkWidget* pin = GtkTest::widget(dlg.builder(), "entry_pin");
    GtkWidget* confirmar = GtkTest::widget(dlg.builder(), "bt_confirmar");
    comDialogo(dlg, [&] {
        EXPECT_FALSE(gtk_widget_get_sensitive(confirmar));
        GtkTest::type(pin, "7");
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return gtk_widget_get_sensitive(confirmar); }));
        GtkTest::screenshot("pin-preenchido");
        GtkTest::sendKey(pin, GDK_KEY_BackSpace);
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return !gtk_widget_get_sensitive(confirmar); }));
        GtkTest::type(pin, "7");
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return gtk_widget_get_sensitive(confirmar); }));
        // The form is valid at this moment, so the null result below cannot be put down to an
        // empty entry.
        gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_cancelar")));
    });
    // The dialog has ended, yet pin is still used by the checks below; they rely on the widget
    // living as long as dlg is in scope.
    EXPECT_EQ(dlg.resultado(), nullptr);
    // The typed secret lives in the secure buffer, never in the entry's own memory.
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(gtk_entry_get_buffer(GTK_ENTRY(pin))), "GcrSecureEntryBuffer");
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(pin)));
}

// The static call waits for an answer when it accepts the kind, so one let through by mistake
// would open a window that nothing here closes.
TEST_F(QorSolicitaCredencialDlgTest, KindsOtherThanPinOtpAndPscThrowBeforeShowing)
{
    for (Credencial::Tipo tipo : {Credencial::TOKEN_ASSINATURA, Credencial::INDEFINIDO, Credencial::PUK}) {
        SCOPED_TRACE(tipo);
        EXPECT_THROW(QorSolicitaCredencialDlg::obtemCredencial(tipo, "T", "x", nullptr, true), Qor::ExcecaoSistema);
    }
    EXPECT_TRUE(QorGtkDlg::dialogosAbertos().empty());
}

// With the last constructor argument false, the dialog puts an introduction for the kind before
// the caller's text; with true, it shows the text as given.
TEST_F(QorSolicitaCredencialDlgTest, PromptReadsAsOneSentenceAndShowsTheKindsFields)
{
    const std::string texto = "para gerar pré-autorização para todos os certificados deste compartimento.";
    const struct {
        Credencial::Tipo tipo;
        bool pin, otp;
        // Ends in a space because the caller's text is joined straight on: for a PIN the label
        // starts "Informe a senha do compartimento para gerar".
        const char* prefixo;
    } casos[] = {
        {Credencial::PIN, true, false, "Informe a senha do compartimento "},
        {Credencial::OTP, false, true,
         "Informe o número OTP gerado pelo aplicativo !{SISTEMA_AUTENTICADOR_NOME} no seu smartphone "},
        {Credencial::PSC, true, true,
         "Informe a senha do compartimento e o número OTP gerado pelo aplicativo !{SISTEMA_AUTENTICADOR_NOME} no "
         "seu smartphone "},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.tipo);
        QorSolicitaCredencialDlg dlg(c.tipo, "Pré autorizar assinatura compartimento", texto, false);
        EXPECT_EQ(gtk_label_get_text(GTK_LABEL(GtkTest::widget(dlg.builder(), "label_descritivo"))),
                  KMS::Internacionalizacao::i18n(c.prefixo) + texto);
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(GtkTest::widget(dlg.builder(), "lb_titulo"))),
                     "Pré autorizar assinatura compartimento");
        EXPECT_EQ(gtk_widget_get_visible(GtkTest::widget(dlg.builder(), "entry_pin")), c.pin);
        EXPECT_EQ(gtk_widget_get_visible(GtkTest::widget(dlg.builder(), "entry_otp")), c.otp);
        EXPECT_EQ(gtk_widget_get_visible(GtkTest::widget(dlg.builder(), "img_smartphone")), c.otp);
    }
    QorSolicitaCredencialDlg completo(Credencial::PIN, "T", "Texto inteiro.", true);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(GtkTest::widget(completo.builder(), "label_descritivo"))),
                 "Texto inteiro.");
}

// The task's thread waits in obtemCredencial while this thread runs the GTK loop that shows the
// dialog and delivers the keys.
TEST_F(QorSolicitaCredencialDlgTest, AskedOnATaskTheDialogRunsOnTheGtkThread)
{
    std::shared_ptr<Credencial> resultado;
    // Set after resultado has been written, so reading true means that the call has returned; the
    // join then comes before resultado is read.
    std::atomic<bool> voltou{false};
    std::thread tarefa([&] {
        resultado = QorSolicitaCredencialDlg::obtemCredencial(Credencial::OTP, "Da tarefa", "x", nullptr, true);
        voltou = true;
    });
    bool digitou = false;
    // The dialog's loop runs inside this thread's dispatch; the test types from there.
    Ticker passo([&] {
        GtkWidget* janela = GtkTest::findWindow("Da tarefa");
        // Ticks come before the window exists and again after the typing, so the text is sent
        // once, and not before the window is mapped.
        if (digitou || !janela || !gtk_widget_get_mapped(janela))
            return;
        digitou = true;
        // There is no dialog object here to ask for entry_otp, so the focused widget is used; this
        // also checks that the dialog opens ready for typing the OTP.
        GtkWidget* otp = gtk_window_get_focus(GTK_WINDOW(janela));
        ASSERT_TRUE(GTK_IS_ENTRY(otp));
        GtkTest::type(otp, "246810");
        GtkTest::sendKey(otp, GDK_KEY_KP_Enter);
    });
    // Joining first would stop the loop that the dialog needs on this thread, and neither thread
    // could go on.
    ASSERT_TRUE(GtkTest::iterateUntil([&] { return voltou.load(); }));
    tarefa.join();
    EXPECT_EQ(descreve(resultado), "OTP 246810");
}

// A child process shows the dialog; this one reads it as a screen reader does and closes it
// through the window manager.
TEST_F(QorSolicitaCredencialDlgTest, SeenFromOutsideAndClosedByTheWindowManager)
{
    ProgramaLido filho(DIALOGO_FILHO, {"credencial", "10", "Credencial PSC", "Informe o PIN e o OTP."});
    std::vector<AtspiNode> nos = AtspiReader::readWindow(filho.id(), "Credencial PSC");
    ASSERT_FALSE(nos.empty()) << "the window did not show in the accessibility tree";
    const AtspiNode* confirmar = AtspiReader::find(nos, "push button", "Confirmar");
    ASSERT_NE(confirmar, nullptr);
    EXPECT_FALSE(confirmar->sensitive);
    EXPECT_NE(AtspiReader::find(nos, "push button", "Cancelar"), nullptr);
    const auto rotulos = AtspiReader::labels(nos);
    EXPECT_NE(std::find(rotulos.begin(), rotulos.end(), "Informe o PIN e o OTP."), rotulos.end());

    const std::string id = esperaJanela("Credencial PSC", filho.id()).id;
    ASSERT_FALSE(id.empty());
    // Through the keyboard (XTest) into the focused window, as a user types.
    digita("r4o", 20);
    // What the entry holds is read as a length only.
    ASSERT_TRUE(pollUntil([&] {
        // Each reading replaces nos, so pointers into an earlier one, such as confirmar, must not
        // be used from here on.
        nos = AtspiReader::readWindow(filho.id(), "Credencial PSC");
        const AtspiNode* pin = AtspiReader::find(nos, "password text", "PIN");
        return pin && pin->textLength == 3;
    }));
    EXPECT_NE(AtspiReader::find(nos, "password text", "PIN")->text, "r4o");
    GtkTest::screenshot("credencial-filho");
    run("xdotool windowclose " + id);
    EXPECT_EQ(0, filho.esperaFim());
    EXPECT_TRUE(filho.esperaLinha("IND")) << filho.ultimasLinhas();
}

// Every dialog whose window the window manager destroys ends as closed without a choice.
TEST_F(QorSolicitaCredencialDlgTest, EveryDialogDestroyedByTheWindowManagerEndsAsClosed)
{
    const struct {
        std::vector<std::string> argumentos;
        const char* titulo;
        // The line the child prints when nothing was chosen, which depends on the dialog: "IND"
        // for a credential, "-4" for a choice, "0" for a confirmation.
        const char* resposta;
    } casos[] = {
        {{"credencial", "8", "Fechar OTP", "x"}, "Fechar OTP", "IND"},
        {{"escolha", "Continuar?", "Sim", "Não", "Talvez", "Fechar escolha"}, "Fechar escolha", "-4"},
        {{"confirma", "Fechar confirma", "Remover?", "Remover"}, "Fechar confirma", "0"},
        {{"redireciona", "Fechar redireciona", "Cab", "Texto", "Ir", "https://x"}, "Fechar redireciona", "fechado"},
        {{"status", "Fechar status"}, "Fechar status", "0"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.titulo);
        ProgramaLido filho(DIALOGO_FILHO, c.argumentos);
        const std::string janela = esperaJanela(c.titulo, filho.id()).id;
        ASSERT_FALSE(janela.empty());
        run("xdotool windowclose " + janela);
        EXPECT_EQ(0, filho.esperaFim());
        EXPECT_TRUE(filho.esperaLinha(c.resposta)) << filho.ultimasLinhas();
    }
}

} // namespace
} // namespace Qor::Test
