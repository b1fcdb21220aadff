/*
 * Exercises the compartment management dialog against a simulated KMS and a local store that share
 * one account, one compartment and one key. Operacoes replaces the application's prompt, alert and
 * status hooks, so operations run without a user and leave a list of what they showed. The tests
 * click a button inside comDialogo, then check whether the dialog stayed open, what posterior()
 * tells the caller to do next, and the traces left in the hooks, the simulator's log or the
 * configuration. The variant with other installation properties is run in a child process.
 */
#include "DialogoFixture.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "LogCapture.h"

#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/QorGerenciarCompartimentoDlg.h>

#include <fstream>

using namespace Qor::KMS::Plugin;
using Tipo = Qor::KMS::API::Compartimento::Tipo;

namespace Qor::Test {
namespace {

// The user, token, compartment and key ids must match those SetUp gives to KmsSimStore, and the
// PIN must match the one the tests give to Operacoes.
const char* const kSemente = R"({"accounts": [
  {"username": "rui", "refreshToken": "refresh-rui", "accessToken": "tok-rui", "compartments": [
    {"uuid": "c-rui", "identificador": "rui", "tipo": "PIN", "pin": "4321", "keys": [{"uuid": "k-rui", "identificador": "id-k-rui"}]}]}]})";

// The credential prompt and the boxes of the operations, answered and written down.
class Operacoes {
public:
    // Takes the PIN the prompt will answer with; an empty one stands for a user who cancels.
    explicit Operacoes(std::string pin) : pin_(std::move(pin))
    {
        KMS::App::Exibidores e;
        e.credencial = [this](auto, const std::string& titulo, const std::string&, void*, bool) {
            // Recorded before answering, so a cancelled prompt appears in the list too.
            grava("credencial " + titulo);
            return pin_.empty() ? nullptr : std::make_shared<KMS::API::Credenciais::PIN>(pin_);
        };
        // The title comes before the message, so a test can match the title as a prefix and leave
        // the rest of the text open.
        e.alerta = [this](const std::string& m, const std::string& t, void*) { grava("alerta " + t + " | " + m); };
        // Returns an empty pointer, so no status window is created.
        e.status = [](const std::string&) { return KMS::App::StatusDlgPtr(); };
        // The hooks are shared by the application and the new ones capture this object, so the
        // previous set is kept and put back by the destructor. Two instances must be nested or
        // follow one another.
        antigos_ = KMS::App::defineExibidores(std::move(e));
    }
    ~Operacoes() { KMS::App::defineExibidores(antigos_); }
    std::vector<std::string> vistos() const
    {
        // The lock lets hooks record from another thread, and the copy can be read without holding
        // it.
        std::lock_guard<std::mutex> l(m_);
        return vistos_;
    }

private:
    void grava(const std::string& s)
    {
        std::lock_guard<std::mutex> l(m_);
        vistos_.push_back(s);
    }
    std::string pin_;
    KMS::App::Exibidores antigos_;
    mutable std::mutex m_;
    std::vector<std::string> vistos_;
};

class QorGerenciarCompartimentoDlgTest : public DialogoTest {
protected:
    void SetUp() override
    {
        DialogoTest::SetUp();
        // The simulator comes first because the store is built on a reference to it. The members
        // are declared in the same order, so the store is also destroyed first.
        sim_ = std::make_unique<KmsSim>(kSemente);
        store_ = std::make_unique<KmsSimStore>(*sim_, "rui", "refresh-rui",
                                               std::vector<KmsSimStore::Compartimento>{{"c-rui", Tipo::PIN, {"k-rui"}}});
    }

    // Counts the log lines that contain a DELETE request. The total runs from the start of the
    // log, so callers compare the count before and after an action; a log that cannot be opened
    // counts as 0.
    int revogacoes() const
    {
        std::ifstream log(sim_->logFile());
        int n = 0;
        for (std::string linha; std::getline(log, linha);)
            n += linha.find("DELETE ") != std::string::npos;
        return n;
    }

    std::unique_ptr<KmsSim> sim_;
    std::unique_ptr<KmsSimStore> store_;
};

// Needs no dialog or store. Case is ignored and only the last extension of the file name counts:
// "lote.csv.p12" is not a batch, and the dot in the folder "pasta.csv" does not give "arquivo" an
// extension.
TEST(QorGerenciarCompartimentoDlgArquivoTest, OnlyACsvExtensionIsABatch)
{
    const struct {
        const char* nome;
        bool lote;
    } casos[] = {
        {"/tmp/LOTE.CSV", true},  {"/tmp/lote.csv", true},   {"/tmp/lote.csv.p12", false},
        {"/tmp/certificado.pfx", false}, {"/tmp/sem-extensao", false}, {"/tmp/pasta.csv/arquivo", false},
    };
    for (const auto& c : casos)
        EXPECT_EQ(QorGerenciarCompartimentoDlg::ehArquivoLote(c.nome), c.lote) << c.nome;
}

TEST_F(QorGerenciarCompartimentoDlgTest, AsShippedThePortalIsOfferedAndTheCompartmentPreAuthorisationIsNot)
{
    // Created before the click so that the address the dialog opens is collected here.
    ComUrlsAbertas urls;
    QorGerenciarCompartimentoDlg dlg(nullptr, nullptr);
    comDialogo(dlg, [&] {
        GtkTest::waitDrawn(dlg.obtemJanela());
        GtkTest::screenshot("gerenciar-compartimento");
        EXPECT_FALSE(gtk_widget_get_visible(GtkTest::widget(dlg.builder(), "box_preAutorizarCompartimento")));
        EXPECT_TRUE(gtk_widget_get_visible(GtkTest::widget(dlg.builder(), "bt_irParaCloud")));
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(GtkTest::widget(dlg.builder(), "label_bt_ir"))),
                     "Ir para o KeyHub Cloud");
        gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_irParaCloud")));
        EXPECT_TRUE(dlg.aberto()) << "the portal leaves the dialog open";
    });
    // Must be an ASSERT, as the next line reads element 0.
    ASSERT_EQ(urls.urls->urls().size(), 1u);
    EXPECT_EQ(urls.urls->urls()[0], KMS::Conf::VudIvaConf::getInstance(false).getUrlPortal());
    EXPECT_EQ(dlg.posterior(), QorGerenciarCompartimentoDlg::Posterior::Nada);
}

TEST_F(QorGerenciarCompartimentoDlgTest, RevokingTheOnlyCompartmentAsksNoChoiceAndClosesTheDialog)
{
    // Keeps only the log source of this one callback, so the last line checked below belongs to
    // the revocation.
    Poco::AutoPtr<LogCapture> log(
        new LogCapture("Qor::KMS::Plugin::QorGerenciarCompartimentoDlg::callback_bt_removerPreAutorizacoes"));
    {
        // The prompt cancelled: nothing happens and the dialog stays.
        Operacoes operacoes("");
        QorGerenciarCompartimentoDlg dlg(nullptr, nullptr);
        comDialogo(dlg, [&] {
            gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_removerPreAutorizacoes")));
            EXPECT_TRUE(dlg.aberto());
        });
        // A single entry means that cancelling the prompt raised no alert afterwards.
        EXPECT_EQ(operacoes.vistos(), std::vector<std::string>{"credencial Revogar pré-autorizações"});
        EXPECT_EQ(dlg.posterior(), QorGerenciarCompartimentoDlg::Posterior::Nada);
    }
    // Taken after the cancelled run, so the difference counts the second run alone.
    const int antes = revogacoes();
    Operacoes operacoes("4321");
    QorGerenciarCompartimentoDlg dlg(nullptr, nullptr);
    comDialogo(dlg, [&] {
        gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_removerPreAutorizacoes")));
        // Checked with no waiting: by the time the click returns, the revocation must have
        // finished and closed the dialog.
        EXPECT_FALSE(dlg.aberto());
    });
    // Stops the capture before its lines are read.
    log->detach();
    EXPECT_EQ(dlg.posterior(), QorGerenciarCompartimentoDlg::Posterior::RecarregaLista);
    EXPECT_EQ(revogacoes() - antes, 1);
    const auto vistos = operacoes.vistos();
    ASSERT_EQ(vistos.size(), 2u);
    // rfind with position 0 matches only at the start of the string, so this is a prefix test.
    // Entry 0 is the credential prompt.
    EXPECT_EQ(vistos[1].rfind("alerta Pré-autorizações revogadas", 0), 0u);
    const auto linhas = log->lines();
    ASSERT_FALSE(linhas.empty());
    EXPECT_EQ(linhas.back(), "Acessando a tela para revogar pré-autorizações para o compartimento 'c-rui' com sucesso.");
}

TEST_F(QorGerenciarCompartimentoDlgTest, AnUnexpectedFailureAroundAnActionIsAnAlert)
{
    // The store cannot be read: the compartment choice fails before any operation.
    Operacoes operacoes("4321");
    // Renaming the table makes queries on it fail while keeping its rows.
    execDb(TestStore::dbFile(), "ALTER TABLE compartimento RENAME TO compartimento_fora");
    QorGerenciarCompartimentoDlg dlg(nullptr, nullptr);
    comDialogo(dlg, [&] {
        gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_removerPreAutorizacoes")));
        EXPECT_TRUE(dlg.aberto());
    });
    // Restored before the assertions, because a failing ASSERT leaves the test at once.
    execDb(TestStore::dbFile(), "ALTER TABLE compartimento_fora RENAME TO compartimento");
    const auto vistos = operacoes.vistos();
    // The alert is the only entry, so the failure came before the credential prompt.
    ASSERT_EQ(vistos.size(), 1u);
    EXPECT_EQ(vistos[0].rfind("alerta Atenção! | ", 0), 0u) << vistos[0];
}

// The installation's properties are read once per process: the dialog runs in a child.
TEST_F(QorGerenciarCompartimentoDlgTest, SwitchedOnTheCompartmentPreAuthorisationShowsAndClosesTheDialog)
{
    // Keeps a child process from starting another child.
    if (isTestChild())
        GTEST_SKIP();
    // Set before the child starts, since the child reads the properties only once.
    TestStore::setProperty("PRE_AUTORIZAR_COMPARTIMENTO", "1");
    // Only the one character "1" switches a part on.
    TestStore::setProperty("HABILITA_GERENCIA_CERTIFICADO", "true");
    EXPECT_EQ(runTestInChild("QorGerenciarCompartimentoDlgTest.PreAuthorisationChild"), 0);
    // Puts the values back once the child has ended, for the tests that follow.
    TestStore::setProperty("PRE_AUTORIZAR_COMPARTIMENTO", "0");
    TestStore::setProperty("HABILITA_GERENCIA_CERTIFICADO", "1");
}

TEST_F(QorGerenciarCompartimentoDlgTest, PreAuthorisationChild)
{
    // Makes sense only in the child started by the test above; the parent process does not have
    // the changed properties loaded.
    if (!isTestChild())
        GTEST_SKIP();
    Operacoes operacoes("4321");
    QorGerenciarCompartimentoDlg dlg(nullptr, nullptr);
    comDialogo(dlg, [&] {
        EXPECT_TRUE(gtk_widget_get_visible(GtkTest::widget(dlg.builder(), "bt_preAutorizarCompartimento")));
        // The parent wrote "true" for the second property, which does not count as on, so the
        // portal button and the label are hidden.
        EXPECT_FALSE(gtk_widget_get_visible(GtkTest::widget(dlg.builder(), "bt_irParaCloud")));
        EXPECT_FALSE(gtk_widget_get_visible(GtkTest::widget(dlg.builder(), "lb_outrasOperacoes")));
        GtkTest::waitDrawn(dlg.obtemJanela());
        GtkTest::screenshot("gerenciar-compartimento-pre-autorizar");
        gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_preAutorizarCompartimento")));
        EXPECT_FALSE(dlg.aberto());
    });
    EXPECT_EQ(dlg.posterior(), QorGerenciarCompartimentoDlg::Posterior::RecarregaLista);
    // Success shows no alert here: the prompt is the only entry.
    EXPECT_EQ(operacoes.vistos(), std::vector<std::string>{"credencial Pré autorizar assinatura compartimento"});
    // The pre-authorisation must leave a signing token for the compartment in the configuration.
    EXPECT_NE(KMS::Conf::VudIvaConf::getInstance(false).tokenAssinaturaCompartimento("c-rui"), nullptr);
}

} // namespace
} // namespace Qor::Test
