/*
 * Exercises the login dialog against a simulated service: typed logins and their failures, the QR
 * code box, Escape during a request, a second dialog, the "/gui" words and the manager's own login
 * modes. Most tests run the dialog in this process, where comDialogo runs the user's steps and a
 * Usuario object deals with the other windows from a ticker. The simulator is shared by the suite,
 * so SetUp puts accounts, tokens and faults back to a known state, and loops call it again between
 * cases. The last test drives a separate manager process with xdotool.
 */
#include "DialogoFixture.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "GuiWords.h"
#include "JanelaX.h"
#include "Poll.h"
#include "TestEnvironment.h"
#include "TestStore.h"
#include "ScopedEnv.h"

#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/ExibidoresGtk.h>
#include <Qor/KMS/Plugin/GeradorQrCode.h>
#include <Qor/KMS/Plugin/QorAcessoUsuarioDlg.h>
#include <Qor/KMS/Plugin/QorStatusDlg.h>
#include <Qor/KMS/ServidorGui.h>

#include <Poco/Process.h>

#include <fstream>
#include <sys/wait.h>
#include <regex>

using namespace Qor::KMS::Plugin;
using Qor::KMS::Conf::VudIvaConf;

namespace Qor::Test {
namespace {

// "bruna" is new to this computer; "ana" is stored and renews her login.
const char* const SEED = R"({
  "settings": {"accessTokenSeconds": 600},
  "accounts": [
   {"username": "bruna", "password": "s3nha", "compartments": [
      {"uuid": "c1", "identificador": "pessoal", "tipo": "PIN", "pin": "1234",
       "titular": {"nome": "Bruna", "cpfCnpj": "00000000191"}, "keys": [{"uuid": "k1", "identificador": "assinatura"}]}]},
   {"username": "ana", "password": "an4", "compartments": []}
  ]
})";

// The token request of a login; the Escape test makes the simulator hold it.
const char* const kLoginPortal = "/auth/realms/cloud/protocol/openid-connect/token";

// The user in front of the screen: answers the message boxes (their titles are kept: the
// dialog's own, and the operations' that a task shows through the "/gui" bridge, recorded here
// instead), and closes a concluded progress dialog when told to.
struct Usuario {
    // Puts a recording alert in place of the installed one and keeps the former set, which the
    // destructor puts back. The lambda holds this, so the object must stay where it was built.
    Usuario()
    {
        KMS::App::Exibidores e;
        e.alerta = [this](const std::string&, const std::string& titulo, void*) { grava(titulo); };
        antigos = KMS::App::defineExibidores(e);
    }
    ~Usuario() { KMS::App::defineExibidores(antigos); }
    // Shared by the alert callback and the ticker; the lock lets an alert come from a thread other
    // than the one running olha.
    void grava(const std::string& titulo)
    {
        std::lock_guard<std::mutex> l(trava);
        caixas.push_back(titulo);
    }
    std::vector<std::string> vistas()
    {
        // The copy is made under the lock, so the caller can compare it while more titles come in.
        std::lock_guard<std::mutex> l(trava);
        return caixas;
    }

    KMS::App::Exibidores antigos;
    std::mutex trava;
    std::vector<std::string> caixas;
    // The bodies of the GTK message boxes. Written by olha alone, without the lock; alerts that
    // come through Exibidores leave just their title.
    std::vector<std::string> mensagens;
    // Whether olha presses bt_ok on a progress dialog that ended well. Set to false, the dialog
    // must go away by itself or by the test's own doing.
    bool fechaProgresso = true;
    // Stays true once a successful, concluded progress dialog has been seen open.
    bool progressoConcluidoAberto = false;
    bool progressoVisto = false;
    // Called at each tick that finds the progress dialog open, so a callback that must act once
    // has to remember it itself.
    std::function<void(GtkWidget*, QorStatusDlg&)> aoVerProgresso;
    // Declared last, so it starts after the members that olha uses are built and stops before they
    // are destroyed.
    Ticker passo{[this] { olha(); }};

    void olha()
    {
        GList* janelas = gtk_window_list_toplevels();
        for (GList* l = janelas; l; l = l->next) {
            GtkWidget* w = GTK_WIDGET(l->data);
            // The toplevel list also holds windows that are not on screen.
            if (!gtk_widget_get_mapped(w))
                continue;
            if (GTK_IS_MESSAGE_DIALOG(w)) {
                // A window without a title gives null, which std::string must not be built from.
                grava(gtk_window_get_title(GTK_WINDOW(w)) ?: "");
                mensagens.push_back(GtkTest::messageText(w));
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
                continue;
            }
            // The object behind the window is kept under this key as a QorGtkDlg pointer. Windows
            // without it give null, the dynamic_cast of null is null too, and both they and other
            // dialogs are passed over below.
            auto* base = static_cast<QorGtkDlg*>(g_object_get_data(G_OBJECT(w), "QorGtkDlg"));
            auto* progresso = dynamic_cast<QorStatusDlg*>(base);
            if (!progresso || !progresso->aberto())
                continue;
            progressoVisto = true;
            if (aoVerProgresso)
                aoVerProgresso(w, *progresso);
            if (progresso->concluida()) {
                // A failed login's progress is closed by the login itself, a step later.
                progressoConcluidoAberto = progressoConcluidoAberto || progresso->obtemResultado();
                if (fechaProgresso && progresso->obtemResultado())
                    gtk_button_clicked(GTK_BUTTON(GtkTest::widget(progresso->builder(), "bt_ok")));
            }
        }
        // Frees the list alone; the windows do not belong to it.
        g_list_free(janelas);
    }
};

class QorAcessoUsuarioDlgTest : public DialogoTest {
protected:
    // One simulator serves the whole suite, so what one test does to it is still there for the
    // next unless SetUp undoes it.
    static void SetUpTestSuite()
    {
        sim = new KmsSim(SEED);
    }
    static void TearDownTestSuite()
    {
        delete sim;
    }
    // Also called by hand inside the loops of several tests, to give each case a fresh start.
    void SetUp() override
    {
        DialogoTest::SetUp();
        // Stores "ana" with a refresh token, which makes her logins renewals.
        store_ = std::make_unique<KmsSimStore>(*sim, "ana", "refresh-ana", std::vector<KmsSimStore::Compartimento>{});
        auto& conf = VudIvaConf::getInstance(false);
        // A login of an earlier case may have stored "bruna"; without this her next login would no
        // longer be that of a new account.
        if (conf.existeUsuario("bruna"))
            conf.removeUsuario("bruna");
        // Drops a token cached by an earlier login, which outlives the removal of the user.
        KMS::OperacoesWebService::invalidarTokenCache("bruna");
        sim->clearFaults();
    }

    static std::string texto(QorGtkDlg& dlg, const char* id)
    {
        return gtk_entry_get_text(GTK_ENTRY(GtkTest::widget(dlg.builder(), id)));
    }
    static bool focado(QorGtkDlg& dlg, const char* id)
    {
        // This is the focus within the window, so it holds even when the window manager has not
        // made the window active.
        return gtk_window_get_focus(GTK_WINDOW(dlg.obtemJanela())) == GtkTest::widget(dlg.builder(), id);
    }

    static inline KmsSim* sim = nullptr;
    std::unique_ptr<KmsSimStore> store_;
};

TEST_F(QorAcessoUsuarioDlgTest, LoginOutcomes)
{
    const struct {
        const char* caso;
        const char* preset;   // reauthentication of this user
        const char* usuario;  // typed
        const char* senha;
        bool sucesso;
        const char* caixa;    // the message box shown, if any
        const char* login;    // en_login afterwards (failures)
        const char* focoEm;
        bool progressoFica;   // a concluded progress dialog waits for the user
    } casos[] = {
        {"new account", "", "bruna", "s3nha", true, "", "", "", true},
        {"renewal", "ana", "", "an4", true, "", "", "", false},
        {"wrong password", "", "bruna", "errada4", false, "Senha incorreta!", "bruna", "en_senha", false},
        {"unknown user", "", "ninguem", "x", false, "Usuário inexistente!", "", "en_login", false},
        {"renewal, wrong password", "ana", "", "errada", false, "Senha incorreta!", "ana", "en_senha", false},
        {"empty password", "", "bruna", "", false, "Atenção!", "bruna", "", false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        // Cases follow one another on the same accounts, and "new account" leaves bruna stored.
        SetUp();
        Usuario usuario;
        // Where a concluded progress should wait, Usuario closes it. In the renewal case nobody
        // does, so the login can end only if the progress closes by itself.
        usuario.fechaProgresso = c.progressoFica;
        bool resultado = false;
        {
            // In a block of its own, so that the dialog is gone before registrado() is checked at
            // the end.
            QorAcessoUsuarioDlg dlg(c.preset, {});
            GtkWidget* login = GtkTest::widget(dlg.builder(), "en_login");
            GtkWidget* senha = GtkTest::widget(dlg.builder(), "en_senha");
            comDialogo(dlg, [&] {
                // A preset user is fixed: the login entry is locked and the focus starts in the
                // password.
                EXPECT_EQ(gtk_widget_get_sensitive(login), !*c.preset);
                EXPECT_TRUE(focado(dlg, *c.preset ? "en_senha" : "en_login"));
                if (*c.usuario)
                    GtkTest::type(login, c.usuario);
                if (*c.senha)
                    GtkTest::type(senha, c.senha);
                // The typed keys reach the entries through the loop: under load they may not
                // have arrived yet.
                EXPECT_TRUE(GtkTest::iterateUntil([&] {
                    // For the empty password this expects the button to stay off. Return is sent
                    // all the same, and must lead to the "Atenção!" box.
                    return gtk_widget_get_sensitive(GtkTest::widget(dlg.builder(), "bt_continuar")) == (*c.senha != 0);
                })) << "bt_continuar follows the password";
                // Return in the password entry; the login runs below this call.
                GtkTest::sendKey(senha, GDK_KEY_Return);
                if (c.sucesso) {
                    EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
                    return;
                }
                // A failure is over once bt_cancelar works again and the focus is where the case
                // says. A wrong password keeps "bruna" and goes to en_senha; an unknown user
                // clears the name and goes to en_login.
                EXPECT_TRUE(GtkTest::iterateUntil([&] {
                    return gtk_widget_get_sensitive(GtkTest::widget(dlg.builder(), "bt_cancelar"))
                        && (!*c.focoEm || focado(dlg, c.focoEm));
                }));
                EXPECT_TRUE(dlg.aberto());
                EXPECT_EQ(texto(dlg, "en_login"), c.login);
                // The password is wiped after a refused login. The empty password case names no
                // focus and skips this.
                if (*c.focoEm) {
                    EXPECT_EQ(texto(dlg, "en_senha"), "");
                }
            });
            resultado = dlg.resultadoLogin();
        }
        EXPECT_EQ(resultado, c.sucesso);
        // Compares the whole list, so a box shown twice fails as well as a missing one.
        EXPECT_EQ(usuario.vistas(), *c.caixa ? std::vector<std::string>{c.caixa} : std::vector<std::string>{});
        if (std::string(c.caso) == "empty password") {
            EXPECT_EQ(usuario.mensagens, std::vector<std::string>{"Para realização do login informe o usuário e senha."});
        }
        EXPECT_EQ(usuario.progressoConcluidoAberto, c.progressoFica);
        if (std::string(c.caso) == "new account") {
            auto& conf = VudIvaConf::getInstance(false);
            EXPECT_TRUE(conf.existeUsuario("bruna"));
            // Just the compartment that SEED gives her.
            EXPECT_EQ(conf.getUuidCompartimentosUsuario("bruna"), std::list<std::string>{"c1"});
        }
        EXPECT_EQ(QorAcessoUsuarioDlg::registrado(), nullptr);
    }
}

// Counts the QR login requests in the simulator's log. The log goes on through the suite, so
// callers compare a count from before with one from after.
int pedidosQr(const KmsSim& sim)
{
    std::istringstream log(readFile(sim.logFile()));
    std::string linha;
    int n = 0;
    while (std::getline(log, linha))
        if (linha.find("POST /kms/rest/v1/public/login") != std::string::npos)
            ++n;
    return n;
}

// The installation's properties are read once per process: the QR login runs in a child.
TEST_F(QorAcessoUsuarioDlgTest, QrCodeBoxWithoutAnEncoderOrWithoutAnAddress)
{
    // The child process runs QrCodeBoxChild; the two tests skip each other's process.
    if (isTestChild())
        GTEST_SKIP();
    // Has to be set before the child starts, since the child reads the properties once.
    TestStore::setProperty("DLG_LOGIN_HABILITA_QR_CODE", "1");
    // An EXPECT, so a failing child does not keep the line below from running.
    EXPECT_EQ(runTestInChild("QorAcessoUsuarioDlgTest.QrCodeBoxChild"), 0);
    TestStore::setProperty("DLG_LOGIN_HABILITA_QR_CODE", "", true);
}

TEST_F(QorAcessoUsuarioDlgTest, QrCodeBoxChild)
{
    // In the parent the property may already have been read without the QR code, so this runs in
    // the child alone.
    if (!isTestChild())
        GTEST_SKIP();
    const auto caixaQr = [](QorGtkDlg& dlg) { return gtk_widget_get_visible(GtkTest::widget(dlg.builder(), "box_AcessoQRCode")); };
    {
        // The service gives an address: the image cannot be drawn here, so the box goes and
        // the password login stays.
        const int antes = pedidosQr(*sim);
        QorAcessoUsuarioDlg dlg("", {});
        comDialogo(dlg, [&] {
            // The box is there at the start and goes once the answer turns out to be unusable.
            EXPECT_TRUE(caixaQr(dlg));
            EXPECT_TRUE(GtkTest::iterateUntil([&] { return !caixaQr(dlg); }));
            EXPECT_TRUE(gtk_widget_get_sensitive(GtkTest::widget(dlg.builder(), "en_senha")));
        });
        // An address that came but cannot be drawn is not asked for again: one request, against
        // three in the cases below.
        EXPECT_EQ(pedidosQr(*sim) - antes, 1);
    }
    // Status 200 with an empty url must be treated like the 503. Both faults last for 50 requests,
    // far more than the three expected, so the retries meet them too.
    const struct {
        const char* caso;
        const char* falha;
    } casos[] = {
        {"empty addresses", R"({"path": "/kms/rest/v1/public/login", "method": "POST", "action": "status", "status": 200,
                               "body": {"uuid": "u-1", "url": ""}, "count": 50})"},
        {"errors", R"({"path": "/kms/rest/v1/public/login", "method": "POST", "action": "status", "status": 503,
                       "body": {"mensagem": "indisponível"}, "count": 50})"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        sim->clearFaults();
        sim->injectFault(c.falha);
        const int antes = pedidosQr(*sim);
        QorAcessoUsuarioDlg dlg("", {});
        comDialogo(dlg, [&] {
            // Three requests, a pause before each retry, then the box goes.
            EXPECT_TRUE(GtkTest::iterateUntil([&] { return !caixaQr(dlg); }));
            EXPECT_EQ(pedidosQr(*sim) - antes, 3);
            // Keeps the loop running for two seconds, so that a retry still scheduled would fire
            // and be counted. The limit of three seconds is longer, so it is the clock in the
            // condition that ends the wait.
            const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            GtkTest::iterateUntil([&] { return std::chrono::steady_clock::now() > fim; }, std::chrono::seconds(3));
            EXPECT_EQ(pedidosQr(*sim) - antes, 3) << "no request after the box went";
        });
    }
    // The simulator outlives this test.
    sim->clearFaults();
}

TEST_F(QorAcessoUsuarioDlgTest, ANewAccountRebuildsTheMainWindowsList)
{
    Usuario usuario;
    int reconstrucoes = 0;
    QorAcessoUsuarioDlg::JanelaPrincipal principal;
    // The hook by which the dialog tells the main window that its list is out of date.
    principal.reconstroiLista = [&] { ++reconstrucoes; };
    QorAcessoUsuarioDlg dlg("", principal);
    comDialogo(dlg, [&] {
        GtkTest::type(GtkTest::widget(dlg.builder(), "en_login"), "bruna");
        GtkTest::type(GtkTest::widget(dlg.builder(), "en_senha"), "s3nha");
        // Confirms with the button, where LoginOutcomes uses Return.
        gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_continuar")));
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
    });
    EXPECT_TRUE(dlg.resultadoLogin());
    // The rebuild may come through the loop after the dialog has closed, so it is waited for
    // rather than read at once.
    EXPECT_TRUE(GtkTest::iterateUntil([&] { return reconstrucoes == 1; }));
}

TEST_F(QorAcessoUsuarioDlgTest, EscapeDuringADelayedLoginClosesWithoutHanging)
{
    // Each run's Escape comes while the service holds the login's step, which the closing waits
    // for; twenty runs show the hand-offs the closing waits on keep flowing.
    const guint teclaPressionada = g_signal_lookup("key-press-event", GTK_TYPE_WIDGET);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        // Makes bruna a new account again and clears the faults of the run before.
        SetUp();
        // Holds the first token request until releaseFaults is called; count 1 leaves later ones
        // alone.
        sim->injectFault(std::string(R"({"path": ")") + kLoginPortal
                         + R"(", "method": "POST", "action": "delay", "hold": true, "count": 1})");
        Usuario usuario;
        // Usuario must not close the progress: here Escape is to do it.
        usuario.fechaProgresso = false;
        bool escape = false;
        // Acts while exactly one request is held and the progress is not concluded. Before that
        // the Escape would not meet a login in flight, and once escape is set there is nothing
        // left to do.
        usuario.aoVerProgresso = [&](GtkWidget* janela, QorStatusDlg& progresso) {
            if (escape || progresso.concluida() || sim->faultsHeld() != 1)
                return;
            // The held step is let go once the progress window is handling the Escape: its
            // handler waits for the step in a loop of its own, where this tick does not come
            // again. A press the window did not take yet is sent again on a later tick.
            struct Tecla {
                // What the hook needs, passed by pointer because a GLib callback cannot capture:
                // the window to look for and the flag to raise.
                GtkWidget* janela;
                bool* tomada;
            } tecla{janela, &escape};
            // An emission hook sees the signal on every widget, so the callback compares the
            // instance, the first value, with the progress window. It runs before the window's own
            // handler, as key-press-event is a run-last signal.
            const gulong gancho = g_signal_add_emission_hook(
                teclaPressionada, 0,
                +[](GSignalInvocationHint*, guint, const GValue* valores, gpointer dados) -> gboolean {
                    auto* t = static_cast<Tecla*>(dados);
                    if (g_value_get_object(&valores[0]) != t->janela || *t->tomada)
                        return TRUE;
                    *t->tomada = true;
                    // Releasing from an idle callback puts it off until a loop runs again, which
                    // is the one the Escape handler waits in. The lambda captures nothing and can
                    // still use sim, a static member.
                    g_idle_add(+[](gpointer) -> gboolean {
                        sim->releaseFaults();
                        return G_SOURCE_REMOVE;
                    }, nullptr);
                    // TRUE keeps the hook installed. FALSE would make GLib drop it, and the
                    // removal below would then name a hook that is gone.
                    return TRUE;
                },
                &tecla, nullptr);
            GtkTest::sendKey(janela, GDK_KEY_Escape);
            // Must happen before this function returns, because the hook's data is the local
            // tecla.
            g_signal_remove_emission_hook(teclaPressionada, gancho);
        };
        QorAcessoUsuarioDlg dlg("", {});
        comDialogo(dlg, [&] {
            GtkTest::type(GtkTest::widget(dlg.builder(), "en_login"), "bruna");
            GtkTest::type(GtkTest::widget(dlg.builder(), "en_senha"), "s3nha");
            GtkTest::sendKey(GtkTest::widget(dlg.builder(), "en_senha"), GDK_KEY_Return);
            EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
        });
        // Shows that the window took the Escape while the request was held, and that the dialog
        // did not just close after a normal login.
        EXPECT_TRUE(escape);
        EXPECT_FALSE(dlg.aberto());
        // No window of the login is left behind.
        EXPECT_TRUE(QorGtkDlg::dialogosAbertos().empty());
        // Leaves nothing held or pending for the next run or test.
        sim->clearFaults();
    }
}

TEST_F(QorAcessoUsuarioDlgTest, ASecondLoginDialogRaisesTheOpenOne)
{
    QorAcessoUsuarioDlg dlg("", {});
    // Starts as true, so the false checked at the end can come only from executa.
    bool segunda = true;
    comDialogo(dlg, [&] {
        EXPECT_EQ(QorAcessoUsuarioDlg::registrado(), &dlg);
        // Called from within the first dialog's loop. It returns false without a login of its own,
        // and the first dialog stays open and registered.
        segunda = QorAcessoUsuarioDlg::executa("", {});
        EXPECT_EQ(QorAcessoUsuarioDlg::registrado(), &dlg);
        EXPECT_TRUE(dlg.aberto());
        GtkTest::sendKey(GtkTest::widget(dlg.builder(), "en_login"), GDK_KEY_Escape);
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
    });
    EXPECT_FALSE(segunda);
}

// The "/gui" words of keyhub's login renewal and connection settings, answered by these windows.
TEST_F(QorAcessoUsuarioDlgTest, GuiWordsRenewTheLoginAndOpenTheConnectionSettings)
{
    // Puts the real windows behind the "/gui" words before a request is answered.
    instalaJanelasGui();
    const struct {
        const char* caso;
        std::string pedido;
        const char* janela;
        const char* senha; // typed into the focused entry; none: Escape
        // The first character of the reply: 5 after a renewed login, 6 after a closed one, 0 for
        // the settings.
        const char* resposta;
    } casos[] = {
        {"renewed", GuiWords::request("recuperaPortal", {"ana"}), "Acesso de usuário", "an4", "5"},
        {"closed", GuiWords::request("recuperaPortal", {"ana"}), "Acesso de usuário", nullptr, "6"},
        {"settings, first page", GuiWords::request("configWeb", {"T"}), "Configurações de conexão", nullptr, "0"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        Usuario usuario;
        int paginas = -1;
        bool feito = false;
        // responde blocks until the window is done, so the user's part has to come from a ticker.
        Ticker passo([&] {
            GtkWidget* j = GtkTest::findWindow(c.janela);
            if (!j || feito || !gtk_widget_get_mapped(j))
                return;
            // Set before the keys are sent, so a tick that comes during or after them does not
            // type again.
            feito = true;
            auto* dlg = static_cast<QorGtkDlg*>(g_object_get_data(G_OBJECT(j), "QorGtkDlg"));
            // The login window has no notebook, the lookup gives null and paginas stays at -1.
            if (GObject* caderno = gtk_builder_get_object(dlg->builder(), "notebook"))
                paginas = gtk_notebook_get_n_pages(GTK_NOTEBOOK(caderno));
            GtkWidget* foco = gtk_window_get_focus(GTK_WINDOW(j));
            // The user is preset in the request, so the focused entry is already the password.
            if (c.senha) {
                GtkTest::type(foco, c.senha);
                GtkTest::sendKey(foco, GDK_KEY_Return);
            } else {
                // With no focused widget the key goes to the window itself.
                GtkTest::sendKey(foco ? foco : j, GDK_KEY_Escape);
            }
        });
        const KMS::ServidorGui::Resposta r = KMS::ServidorGui::responde(c.pedido);
        EXPECT_TRUE(feito);
        EXPECT_EQ(r.codigoSaida, 0);
        EXPECT_EQ(r.texto.substr(0, 1), c.resposta) << r.texto;
        if (std::string(c.janela) == "Configurações de conexão") {
            // The "T" request offers a single page of the settings.
            EXPECT_EQ(paginas, 1);
        }
    }
}

// The account modes of the manager open the dialog; a user types the login into it.
TEST_F(QorAcessoUsuarioDlgTest, LoginModesOpenTheDialogAndEndAfterATypedLogin)
{
    for (const char* modo : {"/addUser", "/login"}) {
        SCOPED_TRACE(modo);
        // The mode before this one stored bruna, and both are to start from a new account.
        SetUp();
        Poco::ProcessHandle keydesk = Poco::Process::launch(KEYDESK_BIN, {modo});
        // Waits for the window of this very process, since keys sent earlier would go elsewhere.
        ASSERT_FALSE(esperaJanela("Acesso de usuário", keydesk.id()).id.empty());
        digita("bruna");
        teclas("Tab");
        digita("s3nha");
        teclas("Return");
        // A new account's progress waits for the user once concluded: Return closes it then.
        const std::string idProgresso = esperaJanela("Configurando certificados", keydesk.id()).id;
        int estado = -1;
        const bool terminou = pollUntil([&] {
            // Returns 0 while the manager runs. When it has ended, this call reaps it and fills
            // estado, so it must not be waited for again.
            if (waitpid(keydesk.id(), &estado, WNOHANG) == keydesk.id())
                return true;
            // Sent again at each poll, as a Return that comes before the progress is concluded
            // does not close it. If the window is gone, windowactivate fails and no key is sent.
            run("xdotool windowactivate --sync " + idProgresso + " >/dev/null 2>&1 && xdotool key Return");
            return false;
        }, std::chrono::seconds(60));
        // Skips the slash of the mode, which would otherwise be a directory separator in the name.
        GtkTest::screenshot(std::string("modo-") + (modo + 1));
        EXPECT_TRUE(terminou);
        if (!terminou) {
            // A manager still running after 60 seconds is killed and reaped, so its windows do not
            // disturb the next mode; estado then has no meaning, hence the continue.
            Poco::Process::kill(keydesk);
            keydesk.wait();
            continue;
        }
        EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << estado;
        // The account was stored by the other process, and this one must see it in the
        // configuration.
        EXPECT_TRUE(VudIvaConf::getInstance(false).existeUsuario("bruna"));
    }
}

} // namespace
} // namespace Qor::Test
