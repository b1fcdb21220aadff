/*
 * Tests removing an account from this computer through its dialog, against a simulated service and
 * a real local store holding two accounts. The fixture starts the simulator and then fills the
 * store for "ana" and "rui"; each test opens the dialog, acts on it and checks both the dialog's
 * result and what the configuration still holds. Failures are provoked by a database trigger that
 * aborts the delete, and dropping it lets the same dialog try again. One test repeats this without
 * the progress dialog, where the outcome has to be waited for in another way.
 */
#include "../AppFixture.h"
#include "DialogoFixture.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "LogCapture.h"
#include "ScopedEnv.h"

#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/QorRemoverUsuarioDlg.h>
#include <Qor/KMS/Plugin/QorStatusDlg.h>
#include <Qor/Platform/Clock.h>

using namespace Qor::KMS::Plugin;
using Tipo = Qor::KMS::API::Compartimento::Tipo;

namespace Qor::Test {
namespace {

// Two accounts on this computer, each with a compartment and a key at the service.
const char* const kSemente = R"({"accounts": [
  {"username": "rui", "refreshToken": "refresh-rui", "accessToken": "tok-rui", "compartments": [
    {"uuid": "c-rui", "identificador": "rui", "tipo": "PIN", "pin": "4321", "keys": [{"uuid": "k-rui", "identificador": "id-k-rui"}]}]},
  {"username": "ana", "refreshToken": "refresh-ana", "accessToken": "tok-ana", "compartments": [
    {"uuid": "c-ana", "identificador": "ana", "tipo": "PIN", "pin": "1234", "keys": [{"uuid": "k-ana", "identificador": "id-k-ana"}]}]}]})";

// The widget that holds the focus once the account list took it (the list's own button).
GtkWidget* focoNaLista(QorRemoverUsuarioDlg& dlg)
{
    // Focus given to the combo box lands on a widget inside it, so the real target for keys is
    // read back from the window. The dialog must be open when this is called.
    gtk_widget_grab_focus(GtkTest::widget(dlg.builder(), "combo_usuarios"));
    GtkWidget* foco = gtk_window_get_focus(GTK_WINDOW(dlg.obtemJanela()));
    EXPECT_TRUE(foco && gtk_widget_is_ancestor(foco, GtkTest::widget(dlg.builder(), "combo_usuarios")));
    return foco;
}

class QorRemoverUsuarioDlgTest : public DialogoTest {
protected:
    void SetUp() override
    {
        DialogoTest::SetUp();
        // The simulator comes first because both stores are built on it. Their names, compartments
        // and keys repeat those of the seed, so the local side and the service agree.
        sim_ = std::make_unique<KmsSim>(kSemente);
        ana_ = std::make_unique<KmsSimStore>(*sim_, "ana", "refresh-ana", std::vector<KmsSimStore::Compartimento>{{"c-ana", Tipo::PIN, {"k-ana"}}});
        rui_ = std::make_unique<KmsSimStore>(*sim_, "rui", "refresh-rui", std::vector<KmsSimStore::Compartimento>{{"c-rui", Tipo::PIN, {"k-rui"}}});
    }

    static KMS::Conf::VudIvaConf& conf() { return KMS::Conf::VudIvaConf::getInstance(false); }

    // Declared before the stores, so it is destroyed after them: members go in reverse order and
    // the stores were given a reference to it.
    std::unique_ptr<KmsSim> sim_;
    std::unique_ptr<KmsSimStore> ana_, rui_;
};

TEST_F(QorRemoverUsuarioDlgTest, ATypedFourRemovesNothingAndOneReturnRemovesTheFirstAccountOnce)
{
    Poco::AutoPtr<LogCapture> tarefa(new LogCapture("Qor::KMS::Plugin::QorRemoverUsuarioDlg::RemovedorDeUsuario::runTask"));
    // "rui" is listed first and nothing else is chosen, so "rui" is the account a plain Return
    // removes.
    QorRemoverUsuarioDlg dlg({"rui", "ana"});
    comDialogo(dlg, [&] {
        GtkWidget* lista = focoNaLista(dlg);
        GtkTest::waitDrawn(dlg.obtemJanela());
        GtkTest::screenshot("remover-aberto");
        // On X11 the key "4" has the hardware code a Return once had: it is only a character.
        GtkTest::type(lista, "4");
        GtkTest::drain();
        EXPECT_TRUE(dlg.aberto());
        EXPECT_TRUE(conf().existeUsuario("rui"));
        // The list has the focus: the window and the list both see this key.
        GtkTest::sendKey(lista, GDK_KEY_Return);
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
    });
    tarefa->detach();
    EXPECT_TRUE(dlg.obtemResultado());
    EXPECT_EQ(dlg.usuarioRemovido(), "rui");
    EXPECT_FALSE(conf().existeUsuario("rui"));
    // The account's key has to go with it, while the other account is left untouched.
    EXPECT_FALSE(conf().existeChave("k-rui"));
    EXPECT_TRUE(conf().existeUsuario("ana"));
    int tentativas = 0;
    // With position 0, rfind matches only at the start of the line, and each match adds 1. A
    // Return handled by both the window and the list would give 2.
    for (const std::string& linha : tarefa->lines())
        tentativas += linha.rfind("Tentando remover o usuário", 0) == 0;
    EXPECT_EQ(tentativas, 1);
}

TEST_F(QorRemoverUsuarioDlgTest, AFailedRemovalKeepsTheDialogOpenForAnotherTry)
{
    // The store refuses to let the account go.
    execDb(TestStore::dbFile(),
           "CREATE TRIGGER fica BEFORE DELETE ON usuario BEGIN SELECT RAISE(ABORT, 'conta presa'); END");
    QorRemoverUsuarioDlg dlg({"rui", "ana"});
    // Doubles as the once-only flag of the ticker and as proof, checked at the end, that the
    // progress dialog was seen.
    std::string textoEtapa;
    // The progress dialog stays open on a failure until the user closes it.
    Ticker fechaProgresso([&] {
        GtkWidget* progresso = GtkTest::findWindow("Deslogando usuário.");
        GtkWidget* ok = progresso ? GtkTest::findChild(progresso, [](GtkWidget* b) { return GTK_IS_BUTTON(b); }) : nullptr;
        // The button exists before it can be used, so the ticker waits until it is sensitive,
        // which marks the end of the attempt.
        if (!ok || !gtk_widget_is_sensitive(ok) || !textoEtapa.empty())
            return;
        textoEtapa = "visto";
        GtkTest::waitDrawn(progresso);
        GtkTest::screenshot("remover-falhou");
        gtk_button_clicked(GTK_BUTTON(ok));
    });
    comDialogo(dlg, [&] {
        // The click returns only after the removal ended and its progress dialog was closed, so
        // the checks can follow it without iterating the loop.
        gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_removerAcesso")));
        EXPECT_TRUE(dlg.aberto());
        EXPECT_FALSE(dlg.obtemResultado());
        // Both buttons must be usable again after the failure, or the user could neither retry nor
        // leave.
        EXPECT_TRUE(gtk_widget_is_sensitive(GtkTest::widget(dlg.builder(), "bt_removerAcesso")));
        EXPECT_TRUE(gtk_widget_is_sensitive(GtkTest::widget(dlg.builder(), "bt_cancelar")));
        GtkTest::waitDrawn(dlg.obtemJanela());
        GtkTest::screenshot("remover-apos-falha");

        // Mended, the next try goes through.
        execDb(TestStore::dbFile(), "DROP TRIGGER fica");
        // The ticker does nothing this time, since textoEtapa is already set. A successful removal
        // therefore has to close its progress dialog without help.
        gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_removerAcesso")));
        EXPECT_FALSE(dlg.aberto());
    });
    EXPECT_EQ(textoEtapa, "visto");
    EXPECT_TRUE(dlg.obtemResultado());
    EXPECT_FALSE(conf().existeUsuario("rui"));
}

// Virtualised there is no progress dialog: the outcome is read once the removal (slowed at the
// service) ended, and a failure still keeps the dialog open.
TEST_F(QorRemoverUsuarioDlgTest, VirtualisedTheOutcomeWaitsForTheRemoval)
{
    ScopedEnv virtualizado("KEYHUB_VIRTUALISED", "1");
    // Confirms the precondition of this test: in this mode cria gives no progress dialog but a
    // null pointer.
    ASSERT_EQ(nullptr, QorStatusDlg::cria("Deslogando usuário.", true));
    conf().tokenAssinatura("c-rui", KMS::API::Credenciais::TokenAssinatura("valor-r", "t-r", ""),
                           Platform::Clock::now() + 3600);
    // Holds back DELETE calls by 1500 ms, so that a result read before the task ended would be
    // caught.
    sim_->injectFault(R"({"path":"/kms/rest/v1/*","method":"DELETE","action":"delay","delayMs":1500,"count":5})");
    Poco::AutoPtr<LogCapture> tarefa(new LogCapture("Qor::KMS::Plugin::QorRemoverUsuarioDlg::RemovedorDeUsuario::runTask"));
    // Reads the task's log as it stands at the moment of the call and looks for the exact success
    // line, so it can be asked both after the failure and after the success.
    const auto terminou = [&] {
        for (const std::string& linha : tarefa->lines())
            if (linha == "Usuário 'rui' removido com sucesso.")
                return true;
        return false;
    };

    // A failure first: the store refuses to let the account go.
    execDb(TestStore::dbFile(),
           "CREATE TRIGGER fica BEFORE DELETE ON usuario BEGIN SELECT RAISE(ABORT, 'conta presa'); END");
    // Records the message boxes as "title | text", which is the form compared below.
    CaixasGravadas caixas;
    QorRemoverUsuarioDlg dlg({"rui", "ana"});
    comDialogo(dlg, [&] {
        gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_removerAcesso")));
        EXPECT_TRUE(dlg.aberto());
        EXPECT_FALSE(dlg.obtemResultado());
        EXPECT_FALSE(terminou());
        // No progress dialog told the user: a box does.
        const auto vistas = caixas.caixas();
        ASSERT_EQ(1u, vistas.size());
        // Only the start is compared, because the cause of the failure follows the colon.
        EXPECT_EQ(0u, vistas[0].rfind("Atenção! | Não foi possível remover o usuário: ", 0)) << vistas[0];
        EXPECT_TRUE(conf().existeUsuario("rui"));
        execDb(TestStore::dbFile(), "DROP TRIGGER fica");
        // The compartment gets a fresh token, so the second try also starts with one stored.
        conf().tokenAssinatura("c-rui", KMS::API::Credenciais::TokenAssinatura("valor-r2", "t-r2", ""),
                               Platform::Clock::now() + 3600);
        gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_removerAcesso")));
        // Success is told only once the task said it was done and the account is gone.
        EXPECT_FALSE(dlg.aberto());
        EXPECT_TRUE(terminou());
        EXPECT_FALSE(conf().existeUsuario("rui"));
    });
    tarefa->detach();
    sim_->clearFaults();
    EXPECT_TRUE(dlg.obtemResultado());
    EXPECT_EQ(dlg.usuarioRemovido(), "rui");
    EXPECT_FALSE(conf().existeChave("k-rui"));
    EXPECT_TRUE(conf().existeUsuario("ana"));
}

TEST_F(QorRemoverUsuarioDlgTest, CancelAndEscapeRemoveNothing)
{
    // Return removes the account when the list has the focus, but on the cancel button it must
    // cancel. The third case guards that difference.
    const struct {
        const char* nome;
        std::function<void(QorRemoverUsuarioDlg&)> faz;
    } casos[] = {
        {"cancel", [](QorRemoverUsuarioDlg& d) { gtk_button_clicked(GTK_BUTTON(GtkTest::widget(d.builder(), "bt_cancelar"))); }},
        {"Escape", [](QorRemoverUsuarioDlg& d) { GtkTest::sendKey(focoNaLista(d), GDK_KEY_Escape); }},
        {"Return on the focused cancel button", [](QorRemoverUsuarioDlg& d) { GtkTest::sendKey(GtkTest::widget(d.builder(), "bt_cancelar"), GDK_KEY_Return); }},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        QorRemoverUsuarioDlg dlg({"rui", "ana"});
        comDialogo(dlg, [&] {
            c.faz(dlg);
            EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
        });
        EXPECT_FALSE(dlg.obtemResultado());
        // No name may be reported when nothing was removed, even though "rui" was the selected
        // account.
        EXPECT_TRUE(dlg.usuarioRemovido().empty());
        EXPECT_TRUE(conf().existeUsuario("rui"));
        EXPECT_TRUE(conf().existeUsuario("ana"));
    }
}

} // namespace
} // namespace Qor::Test
