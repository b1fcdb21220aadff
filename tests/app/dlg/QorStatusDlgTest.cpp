/*
 * Checks the progress dialog as a task drives it: steps and the conclusion are reported, often
 * from another thread, while the GTK thread shows the rows and takes the keys. Rows are compared
 * as pairs of text and state name, which linhas reads from the widgets and linha builds as
 * expected values. The order is steps first, then concluiOperacao, and only then closing by
 * finalizaDlg or by a key; before the conclusion neither of them closes the window.
 */
#include "DialogoFixture.h"
#include "ScopedEnv.h"

#include <Qor/KMS/App/Tarefas.h>
#include <Qor/KMS/Plugin/QorStatusDlg.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <Poco/Task.h>

#include <atomic>
#include <thread>

using namespace Qor::KMS::Plugin;
using Estado = QorStatusDlg::Estado;

namespace Qor::Test {
namespace {

using QorStatusDlgTest = DialogoTest;

// What each row shows: its text and its state's name.
std::vector<std::pair<std::string, std::string>> linhas(const QorStatusDlg& dlg)
{
    std::vector<std::pair<std::string, std::string>> r;
    // Reads widgets, so it has to run on the GTK thread; a task gets there through
    // ThreadGtk::executa, as olha does below.
    for (const auto& e : dlg.etapas())
        r.emplace_back(gtk_label_get_text(GTK_LABEL(e.rotulo)), nomeAcessivel(e.imagem));
    return r;
}

std::pair<std::string, std::string> linha(const char* texto, Estado estado)
{
    return {texto, QorStatusDlg::nomeEstado(estado)};
}

// A task made of a function, on the shared task manager.
class Tarefa : public Poco::Task {
public:
    // The functions given here capture locals of the test by reference, so the test must wait for
    // the task before those go out of scope.
    explicit Tarefa(std::function<void()> corpo) : Poco::Task("Tarefa"), corpo_(std::move(corpo)) {}
    void runTask() override { corpo_(); }

private:
    std::function<void()> corpo_;
};

// Three steps must end in exactly three rows, with no waiting row left over, and a fourth step
// starts again at row 0.
TEST_F(QorStatusDlgTest, StepsWalkThroughThePlannedRowsFromATask)
{
    auto dlg = QorStatusDlg::cria("Configurando certificados", true);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(linhas(*dlg), (std::vector{linha("Aguarde...", Estado::Espera)}));
    dlg->adicionaEtapa("Obter compartimentos do usuário.");
    dlg->adicionaEtapa("Obter certificados do usuário.");
    std::vector<std::vector<std::pair<std::string, std::string>>> vistos;
    // The task changes the rows right after each call, so a snapshot is right only if executa
    // returns after the function has run.
    const auto olha = [&] { KMS::Plugin::ThreadGtk::executa([&] { vistos.push_back(linhas(*dlg)); }); };
    KMS::App::executaEEspera(new Tarefa([&] {
        dlg->iniciaEtapa("Um");
        olha();
        dlg->concluiEtapa(true);
        dlg->iniciaEtapa("Dois");
        dlg->alteraTextoEtapa("Dois, quase");
        dlg->concluiEtapa(false, "Dois falhou");
        dlg->iniciaEtapa("Três");
        dlg->concluiEtapa(true, "Três feito");
        olha();
        dlg->iniciaEtapa("De novo o primeiro");
        olha();
        dlg->concluiOperacao(true);
        dlg->finalizaDlg();
    }), dlg);
    ASSERT_EQ(vistos.size(), 3u);
    EXPECT_EQ(vistos[0][0], linha("Um", Estado::Execucao));
    EXPECT_EQ(vistos[1], (std::vector{linha("Um", Estado::Sucesso), linha("Dois falhou", Estado::Falha),
                                      linha("Três feito", Estado::Sucesso)}));
    EXPECT_EQ(vistos[2][0], linha("De novo o primeiro", Estado::Execucao));
    EXPECT_TRUE(dlg->obtemResultado());
    EXPECT_FALSE(dlg->aberto());
}

TEST_F(QorStatusDlgTest, ClosesOnlyAfterTheOperationWasConcluded)
{
    for (bool comOk : {true, false}) {
        for (guint tecla : {GDK_KEY_Return, GDK_KEY_KP_Enter, GDK_KEY_space, GDK_KEY_Escape}) {
            SCOPED_TRACE(std::string(comOk ? "with OK, " : "without OK, ") + gdk_keyval_name(tecla));
            auto dlg = QorStatusDlg::cria("Importando certificados", comOk);
            GtkWidget* ok = GtkTest::widget(dlg->builder(), "bt_ok");
            comDialogo(*dlg, [&] {
                EXPECT_EQ(gtk_widget_get_visible(ok), comOk);
                // The casts give the braced list a single type, which the loop needs: tecla is a
                // guint, while the GDK_KEY_ macros are plain ints.
                for (guint k : {tecla, guint(GDK_KEY_r), guint(GDK_KEY_4), guint(GDK_KEY_o)})
                    GtkTest::sendKey(dlg->obtemJanela(), k);
                dlg->finalizaDlg();
                EXPECT_TRUE(dlg->aberto());
                EXPECT_FALSE(dlg->obtemResultado());
                dlg->concluiOperacao(false);
                // The conclusion enables the OK button even where it is hidden, and does not show
                // it; without OK, the keys below are still able to close the window.
                EXPECT_TRUE(gtk_widget_get_sensitive(ok));
                EXPECT_STREQ(gtk_widget_get_name(ok), "fBranco_lVermelha");
                EXPECT_EQ(gtk_widget_get_visible(ok), comOk);
                GtkTest::sendKey(dlg->obtemJanela(), GDK_KEY_r);
                EXPECT_TRUE(dlg->aberto()) << "\"r\" is not Escape";
                GtkTest::sendKey(dlg->obtemJanela(), tecla);
                EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg->aberto(); }));
            });
            // False because the operation was concluded with false; the key that closed the window
            // has no say in it.
            EXPECT_FALSE(dlg->obtemResultado());
        }
    }
}

// Covers both moments without a current row: before the first step, and after the last one was
// concluded, when a late failure must not overwrite its Sucesso.
TEST_F(QorStatusDlgTest, StepWithoutACurrentRowIsHarmless)
{
    auto dlg = QorStatusDlg::cria("Processando, aguarde.", false);
    dlg->concluiEtapa(true, "nada começou");
    dlg->alteraTextoEtapa("nada");
    dlg->iniciaEtapa("Único");
    dlg->concluiEtapa(true);
    dlg->concluiEtapa(false, "além do último");
    dlg->alteraTextoEtapa("além do último");
    EXPECT_EQ(linhas(*dlg), (std::vector{linha("Único", Estado::Sucesso)}));
}

// No case calls concluiOperacao, so a window that shows as concluded proves that the end of the
// task brings this about, with failure as the result.
TEST_F(QorStatusDlgTest, TaskEndingWithoutConcludingLeavesAClosableFailure)
{
    const struct {
        const char* nome;
        std::function<void(const KMS::App::StatusDlgPtr&)> corpo;
    } casos[] = {
        {"throws early", [](const KMS::App::StatusDlgPtr&) { throw std::runtime_error("cedo"); }},
        {"throws after a step", [](const KMS::App::StatusDlgPtr& d) {
             d->iniciaEtapa("Importando");
             throw std::runtime_error("no meio");
         }},
        {"returns without concluding", [](const KMS::App::StatusDlgPtr& d) { d->iniciaEtapa("Esquecida"); }},
        {"cancelled", [](const KMS::App::StatusDlgPtr& d) { d->concluiEtapa(false, "Erro: cancelada"); }},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        auto dlg = QorStatusDlg::cria("Importando chave.", false);
        GtkWidget* ok = GtkTest::widget(dlg->builder(), "bt_ok");
        // The user closes it once the operation shows as failed.
        CallbackGtk::posta([&] {
            ASSERT_TRUE(GtkTest::iterateUntil([&] { return dlg->concluida(); }));
            EXPECT_TRUE(gtk_widget_get_sensitive(ok));
            GtkTest::screenshot(std::string("falha-") + c.nome);
            GtkTest::sendKey(dlg->obtemJanela(), GDK_KEY_Escape);
        });
        KMS::App::StatusDlgPtr abstrato = dlg;
        KMS::App::executaEEspera(new Tarefa([&] { c.corpo(abstrato); }), abstrato);
        EXPECT_FALSE(dlg->aberto());
        EXPECT_FALSE(dlg->obtemResultado());
    }
}

// A service task that fails leaves its window open on the reason, with the failed OK button,
// until the user closes it; the operation then finds the error in its holder.
TEST_F(QorStatusDlgTest, AFailedServiceTaskShowsItsReasonUntilClosed)
{
    auto dlg = QorStatusDlg::cria("Pré-autorizando assinaturas.", false);
    GtkWidget* ok = GtkTest::widget(dlg->builder(), "bt_ok");
    std::vector<std::pair<std::string, std::string>> vistas;
    CallbackGtk::posta([&] {
        ASSERT_TRUE(GtkTest::iterateUntil([&] { return dlg->concluida(); }));
        vistas = linhas(*dlg);
        EXPECT_STREQ(gtk_widget_get_name(ok), "fBranco_lVermelha");
        EXPECT_TRUE(dlg->aberto());
        GtkTest::sendKey(dlg->obtemJanela(), GDK_KEY_Return);
    });
    // A compartment of no stored account: the portal token cannot be had.
    Qor::KMS::API::Compartimento compartimento;
    std::shared_ptr<Qor::KMS::API::Credenciais::Credencial> credencial;
    // Null at first; the task gets its address and is expected to leave the failure there, where
    // the caller can read it once the wait is over.
    std::unique_ptr<Qor::Exception> erro;
    KMS::App::StatusDlgPtr abstrato = dlg;
    KMS::App::executaEEspera(new KMS::App::PreAutorizadorCompartimento(
                                 compartimento, &credencial, Qor::KMS::API::TermoDePreAutorizacao("a", "b", 1, 60),
                                 abstrato, &erro),
                             abstrato);
    ASSERT_TRUE(erro);
    ASSERT_EQ(vistas.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the text begins with "Erro: ".
    EXPECT_EQ(vistas[0].first.rfind("Erro: ", 0), 0u) << vistas[0].first;
    EXPECT_EQ(vistas[0].second, QorStatusDlg::nomeEstado(Estado::Falha));
    EXPECT_FALSE(dlg->aberto());
    EXPECT_FALSE(dlg->obtemResultado());
}

// The task keeps reporting after the operation was concluded while Return is held: the
// steps land in a closed window without waiting for ever.
TEST_F(QorStatusDlgTest, StepsAfterTheConclusionRaceReturnWithoutHanging)
{
    // Repeated because the outcome depends on how the threads interleave: the window may close
    // before, during or after the 50 rounds of late reports.
    for (int i = 0; i < 20; ++i) {
        auto dlg = QorStatusDlg::cria("Atualizando certificados", true);
        // Tells the GTK side from when Return can close the window; a key sent earlier would be
        // ignored.
        std::atomic<bool> concluida{false};
        std::atomic<bool> fim{false};
        std::thread tarefa([&] {
            dlg->iniciaEtapa("Passo");
            dlg->concluiOperacao(true);
            concluida = true;
            for (int j = 0; j < 50; ++j) {
                dlg->alteraTextoEtapa("Passo " + std::to_string(j));
                dlg->concluiEtapa(true);
                dlg->iniciaEtapa("Outro");
            }
            dlg->finalizaDlg();
            fim = true;
        });
        comDialogo(*dlg, [&] {
            ASSERT_TRUE(GtkTest::iterateUntil([&] { return concluida.load(); }));
            for (int j = 0; j < 5 && dlg->aberto(); ++j)
                GtkTest::sendKey(dlg->obtemJanela(), GDK_KEY_Return);
            EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg->aberto(); }));
        });
        // The loop keeps running until the task is done, since its steps may still need the GTK
        // thread; joining at once could leave each waiting for the other.
        ASSERT_TRUE(GtkTest::iterateUntil([&] { return fim.load(); })) << i;
        tarefa.join();
        // The steps reported after the conclusion must not alter the result that
        // concluiOperacao(true) set.
        EXPECT_TRUE(dlg->obtemResultado());
    }
}

// With this variable set, cria gives null instead of a dialog, so its callers have to cope with
// having none.
TEST_F(QorStatusDlgTest, VirtualisedInstallationHasNoProgressWindow)
{
    ScopedEnv virtualizado("KEYHUB_VIRTUALISED", "1");
    EXPECT_EQ(QorStatusDlg::cria("Revogando autorização", false), nullptr);
}

} // namespace
} // namespace Qor::Test
