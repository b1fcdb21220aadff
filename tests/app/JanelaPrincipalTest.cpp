#include "KeydeskRun.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "SigningFixture.h"
#include "Poll.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/QorTascorDlg.h>
#include <Qor/Platform/ProcessRunner.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace Qor::Test {
namespace {

using Processo = std::unique_ptr<Platform::RunningProcess>;

// The manager started without options: the windowed manager of the test's store.
class JanelaPrincipalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim = new KmsSim(R"({"accounts": [{"username": "bia", "accessToken": "tok-bia", "refreshToken": "refresh-bia",
            "compartments": [{"uuid": "c-bia", "identificador": "bia", "tipo": "PIN", "pin": "1234",
              "titular": {"nome": "Bia", "cpfCnpj": "12345678901"},
              "keys": [{"uuid": "k-bia", "identificador": "kbia", "subject": {"CN": "Bia"}}]}]}]})");
        store = new KmsSimStore(*sim, "bia", "refresh-bia", {});
        KMS::Plugin::QorTascorDlg::atualizaCacheChaves(nullptr, nullptr, 1, {});
    }
    static void TearDownTestSuite()
    {
        delete store;
        delete sim;
    }
    void SetUp() override { sim->clearFaults(); }

    static Processo inicia() { return Platform::ProcessRunner::system()->start(keydeskBinary(), {}); }

    static std::string janelaDe(int pid) { return mainWindowOf(pid); }
    static void fecha(const std::string& janela) { ASSERT_TRUE(closeWindow(janela)); }

    static KmsSim* sim;
    static KmsSimStore* store;
};

KmsSim* JanelaPrincipalTest::sim = nullptr;
KmsSimStore* JanelaPrincipalTest::store = nullptr;

TEST_F(JanelaPrincipalTest, SecondWindowedStartEndsAndRaisesTheFirst)
{
    Processo primeira = inicia();
    const std::string janela = janelaDe(primeira->pid());
    ASSERT_FALSE(janela.empty());

    const KeydeskRun segunda = runKeydesk({});
    EXPECT_EQ(0, segunda.exitCode);
    EXPECT_NE(std::string::npos, segunda.log.find("Instância já em execução"));
    EXPECT_EQ(std::string::npos, segunda.log.find("[GUI] Diálogo aberto"));
    EXPECT_TRUE(pollUntil([&] { return keydeskLog(primeira->pid()).find("Mensagem de foco recebida de outra instância")
                                  != std::string::npos; },
                     std::chrono::seconds(20)));

    fecha(janela);
    ASSERT_TRUE(primeira->wait(std::chrono::seconds(20)));
    EXPECT_EQ(0, primeira->exitCode());
}

// A window manager's "destroy" (or xdotool windowclose) takes the X window away under the
// toolkit: the manager ends as if closed, a box open over the window goes with it, and the
// store it had open is whole.
TEST_F(JanelaPrincipalTest, MainWindowDestroyedFromOutsideEndsTheProcessNormally)
{
    for (const bool comAviso : {true, false}) {
        SCOPED_TRACE(comAviso ? "with the refresh's notice over the window" : "alone");
        // A key the store lost: the opening refresh brings it back and says so in a box.
        if (comAviso)
            execDb(TestStore::dbFile(), "DELETE FROM chave_usuario");
        Processo p = inicia();
        const std::string janela = janelaDe(p->pid());
        ASSERT_FALSE(janela.empty());
        // The refresh has brought the store up to date (and the window's loop runs) before the
        // window goes.
        if (comAviso) {
            ASSERT_TRUE(pollUntil([&] {
                return run("xdotool search --all --onlyvisible --pid " + std::to_string(p->pid())
                           + " --name '^Certificados atualizados$' >/dev/null 2>&1") == 0;
            }));
        }
        ASSERT_TRUE(pollUntil([&] {
            const std::string log = keydeskLog(p->pid());
            return log.find("[GUI] Diálogo aberto: KeyHub") != std::string::npos
                   && log.find("AtualizaCertificados: fim") != std::string::npos;
        }));
        ASSERT_EQ(0, run("xdotool windowclose " + janela));
        ASSERT_TRUE(p->wait(std::chrono::seconds(30))) << keydeskLog(p->pid());
        EXPECT_EQ(0, p->exitCode()) << keydeskLog(p->pid());
        const std::string log = keydeskLog(p->pid());
        EXPECT_NE(std::string::npos, log.find("[GUI] Janela destruída de fora: KeyHub")) << log;
        EXPECT_NE(std::string::npos, log.find("[GUI] Diálogo fechado: KeyHub")) << log;
        EXPECT_EQ((std::vector<std::vector<std::string>>{{"ok"}}),
                  queryDb(TestStore::dbFile(), "PRAGMA integrity_check"));
        EXPECT_EQ((std::vector<std::vector<std::string>>{{"k-bia"}}),
                  queryDb(TestStore::dbFile(), "SELECT uuid FROM chave_usuario"));
    }
}

// The opening refresh waits on the service when the window closes: the process still ends
// promptly (the refresh is cancelled and joined while the toolkit keeps running).
TEST_F(JanelaPrincipalTest, ClosingDuringADelayedRefreshEndsTheProcess)
{
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("execução " + std::to_string(i));
        sim->injectFault(R"({"path": "/kms/rest/v1/compartimentos", "method": "GET", "action": "delay",
                             "delayMs": 3000, "count": 1})");
        Processo p = inicia();
        const std::string janela = janelaDe(p->pid());
        ASSERT_FALSE(janela.empty());
        fecha(janela);
        const auto inicio = std::chrono::steady_clock::now();
        const bool terminou = p->wait(std::chrono::seconds(5));
        if (!terminou)
            p->terminate();
        ASSERT_TRUE(terminou) << "ainda em execução após "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                                       - inicio).count()
                              << " ms";
        EXPECT_EQ(0, p->exitCode());
        sim->clearFaults();
    }
}

// The window closes while the portal holds the renewal that the opening refresh sent: the
// process waits for the portal's answer and stores it before it ends, so that the next renewal
// goes with the login the portal gave in place of the one it spent, refused by nobody.
TEST_F(JanelaPrincipalTest, ClosingDuringARenewalKeepsTheLoginThePortalGave)
{
    const std::string antes = store->conf().tokenUsuario("bia").getRefreshToken();
    const std::size_t recusas = recusasDeToken(*sim);
    sim->injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                         "action": "delay", "delayMs": 4000, "count": 1})");
    Processo p = inicia();
    const std::string janela = janelaDe(p->pid());
    ASSERT_FALSE(janela.empty());
    // The portal holds the grant.
    ASSERT_TRUE(pollUntil([&] { return sim->faultsQueued() == 0; }));
    fecha(janela);
    ASSERT_TRUE(p->wait(timeLeft())) << keydeskLog(p->pid());
    EXPECT_EQ(0, p->exitCode()) << keydeskLog(p->pid());
    // Stored by the renewal's own process once the portal answers, whenever the manager ended.
    EXPECT_TRUE(pollUntil([&] { return store->conf().tokenUsuario("bia").getRefreshToken() != antes; }));
    KMS::OperacoesWebService::invalidarTokenCache("bia");
    EXPECT_FALSE(KMS::OperacoesWebService::tokenUsuario("bia", nullptr).getAccessToken().empty());
    EXPECT_EQ(recusasDeToken(*sim), recusas);
}

} // namespace
} // namespace Qor::Test
