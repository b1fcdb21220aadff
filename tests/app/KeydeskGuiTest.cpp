#include "ChildProcess.h"
#include "GuiWords.h"
#include "KeydeskRun.h"
#include "Poll.h"
#include "ScopedEnv.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/ProcessTable.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace Qor::Test {
namespace {

using KMS::Plugin::Gui;

class KeydeskGuiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TestStore::install(); }
    void SetUp() override { KMS::Plugin::setGuiAppPath(keydeskBinary()); }
    void TearDown() override { KMS::Plugin::setGuiAppPath(""); }
};

// keyhub's bridge as the client of the real manager. A word whose window this program does not
// have yet fails as a request ("8", exit code 8), and no window opens. The words with windows
// are driven through them by the window tests (tests/app/dlg: GuiPontaAPontaTest, and
// QorAcessoUsuarioDlgTest for the login renewal and the connection settings).
TEST_F(KeydeskGuiTest, EveryRequestWordThroughTheBridge)
{
    const std::set<std::string> comJanela = {"alert",     "escolha",        "redireciona",     "solicitaCredencial",
                                             "signPIN",   "signOnline",     "signOTP",         "diag",
                                             "configWeb", "recuperaPortal", "vinculoPolitica"};
    for (const GuiWords::Word& w : GuiWords::words()) {
        if (!comJanela.count(w.word))
            EXPECT_EQ(GuiWords::kFailedRequest, GuiWords::outcome(w.call)) << w.word;
    }
}

// Without a screen no word waits for a user: each one fails as a request, those with windows too.
TEST_F(KeydeskGuiTest, WithoutAScreenEveryWordFails)
{
    ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    for (const GuiWords::Word& w : GuiWords::words())
        EXPECT_EQ(GuiWords::kFailedRequest, GuiWords::outcome(w.call)) << w.word;
}

TEST_F(KeydeskGuiTest, LongRequestsComeOnStandardInput)
{
    // The bridge sends a request beyond 64 KiB as "/gui -" with the request on standard input.
    // Without a screen the alert fails after the whole request was read, and nothing waits.
    const std::string mensagem = GuiWords::bytesOf(100 * 1024, 7);
    {
        ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
        EXPECT_EQ(GuiWords::kFailedRequest, GuiWords::outcome([&] {
                      Gui::alertar(mensagem, "t");
                      return std::string("ok");
                  }));
    }

    // A word the manager does not know is answered "0" once the whole request was read.
    const std::string linha = "naoExiste " + KMS::Util::base64Encoder(mensagem) + " ";
    const KeydeskRun r = runKeydesk({"/gui", "-"}, KMS::Util::base64Encoder(linha));
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("0", r.output);

    const KeydeskRun vazio = runKeydesk({"/gui", "-"}, std::string());
    EXPECT_EQ(8, vazio.exitCode);
    EXPECT_EQ("8", vazio.output);
}

TEST_F(KeydeskGuiTest, DialogProcessEndsWithItsCaller)
{
    // A service that takes connections and never answers: the version check waits on it.
    Poco::Net::ServerSocket servico(Poco::Net::SocketAddress("127.0.0.1", 0));
    auto& conf = KMS::Conf::VudIvaConf::getInstance(false);
    const std::string url = conf.getUrlWs();
    const unsigned int limite = conf.getWSTimeout();
    conf.setUrlWs("https://127.0.0.1:" + std::to_string(servico.address().port()));
    conf.setWSTimeout(300);

    const std::string pidFile = TestStore::userFolder() + "dialogo.pid";
    // A caller that starts a dialog process and dies while the dialog is still busy.
    const int status = runInChildProcess([&] {
        auto processo = Platform::ProcessRunner::system()->start(
            keydeskBinary(), {"/gui", KMS::Util::base64Encoder("atualizacao T")});
        std::ofstream(pidFile) << processo->pid();
        pollUntil([&] { return keydeskLog(processo->pid()).find("[CLI] modo=gui") != std::string::npos; });
        processo.release();
        return 0;
    });
    conf.setUrlWs(url);
    conf.setWSTimeout(limite);
    ASSERT_EQ(0, status);
    const int pid = std::stoi(readFile(pidFile));
    EXPECT_TRUE(pollUntil([pid] { return Platform::ProcessTable::system()->find(pid).pid == 0; }))
        << "the dialog process outlived its caller";
}

} // namespace
} // namespace Qor::Test
