#include "GuiWords.h"
#include "KeydeskRun.h"
#include "ScopedEnv.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/Util.h>
#include <Qor/Platform/ProcessRunner.h>

#include <Poco/File.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <map>

namespace Qor::Test {
namespace {

using GuiWords::b64;
using GuiWords::request;

class KeydeskAppTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TestStore::install(); }
};

TEST_F(KeydeskAppTest, CommandLineWithoutADisplay)
{
    // Over SSH or in a provisioning script: no screen at all.
    ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exitCode;
        std::string mode;
    };
    const Case cases[] = {
        // Letter case is ignored, and a word not starting with "/" is no option.
        {{"/GUI", request("NADA")}, {}, 0, "gui"},
        // The version check needs no window of its own; its flag travels without Base64.
        {{"/gui", b64("atualizacao F")}, {}, 0, "gui"},
        {{"palavra", "/kspRemoveAll"}, {}, 0, "kspRemoveAllCerts"},
        // A leading part that fits one option only, with ":" and with the next word.
        {{"/userL:x", "/removeUser", "/silence"}, {}, 70, "removeUser"},
        {{"/removeUser", "/silence"}, {}, 64, "removeUser"},
        {{"/removeUser", "/silence"}, {{"QOR_KMS_USER_LOGIN", "ana"}}, 70, "removeUser"},
        {{"/signAuthToken:x", "/addAuthCert", "/silence"}, {}, 64, "addAuthCert"},
        {{"/signAuthToken=x", "/uuidCertificate", "k", "/token", "t", "/addAuthCert", "/silence"}, {}, 70, "addAuthCert"},
        {{"/removeAuthToken", "/silence"}, {}, 64, "removeAuthToken"},
        // Earlier rows win.
        {{"/addUser", "/removeUser", "/silence"}, {}, 70, "addUser"},
        // An empty request is no request; the windowed manager needs a screen.
        {{"/gui=", "/silence"}, {}, 70, "configuradorGui"},
        {{"/showConfirmation", "/silence"}, {}, 70, "configuradorGui"},
        // Option errors end the process before any mode.
        {{"/u"}, {}, 78, ""},
        {{"/sat"}, {}, 78, ""},
        {{"/s", "/kspRemoveAllCerts"}, {}, 78, ""},
        {{"/naoExiste", "/kspRemoveAllCerts"}, {}, 78, ""},
        {{"/login", "/login"}, {}, 78, ""},
        {{"/gui"}, {}, 78, ""},
    };
    for (const Case& c : cases) {
        std::string linha;
        for (const auto& a : c.args)
            linha += a + " ";
        SCOPED_TRACE(linha);
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [nome, valor] : c.env)
            env.push_back(std::make_unique<ScopedEnv>(nome.c_str(), valor));
        const KeydeskRun r = runKeydesk(c.args);
        EXPECT_EQ(c.exitCode, r.exitCode);
        EXPECT_EQ(c.mode, r.mode());
    }
}

TEST_F(KeydeskAppTest, WindowedStartWithADisplayEndsNormally)
{
    ASSERT_TRUE(std::getenv("DISPLAY")) << "the tests run on a private X server (scripts/with-display)";
    // The main window stays until the user closes it.
    auto processo = Platform::ProcessRunner::system()->start(keydeskBinary(), {});
    const std::string janela = mainWindowOf(processo->pid());
    ASSERT_FALSE(janela.empty());
    ASSERT_TRUE(closeWindow(janela));
    ASSERT_TRUE(processo->wait(std::chrono::seconds(30)));
    EXPECT_EQ(0, processo->exitCode());
    KeydeskRun r;
    r.log = keydeskLog(processo->pid());
    EXPECT_EQ("configuradorGui", r.mode());
}

TEST_F(KeydeskAppTest, DataFolderThatCannotBeMade)
{
    auto usuario = TestStore::newUser();
    // The folder of the user's data is taken by a file.
    std::string pasta = TestStore::userFolder();
    pasta.pop_back();
    Poco::File(Poco::Path(pasta).parent()).createDirectories();
    writeFile(pasta, "não é uma pasta");

    EXPECT_EQ(78, runKeydesk({"/registerKSP"}).exitCode);
    const KeydeskRun gui = runKeydesk({"/gui", request("alert", {"m", "t"})});
    EXPECT_EQ(8, gui.exitCode);
    EXPECT_EQ("8", gui.output);
}

} // namespace
} // namespace Qor::Test
