/*
 * Checks logins from the service's answer to what ends up in the store, both by calling the
 * application in this process and by running the real keydesk program. One simulated service and
 * one store serve the whole suite; before each test the accounts it may add are removed, their
 * cached tokens dropped and injected answers cleared, so the tests do not depend on their order.
 * Results are read back from the store, the recorded status lines and the message boxes. The last
 * tests look at running processes through /proc and hold them still while they do so.
 */
#include "AppFixture.h"
#include "KeydeskRun.h"
#include "Poll.h"
#include "ScopedEnv.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Portal/ClientePortal.h>
#include <Qor/Portal/Excecoes.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/ProcessRunner.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

namespace Qor::Test {
namespace {

using KMS::App::OperacoesWebServiceApp;
using KMS::Conf::VudIvaConf;

// The accounts differ on purpose. "bruna" has a password with a comma and a space, which must
// survive form encoding, the shell and the command line, and k2, a key without a certificate.
// "cifrao" has a password and a refresh token that look like references to settings. "operador" is
// the account the store is created with and no test logs in with it.
const char* const SEED = R"({
  "settings": {"accessTokenSeconds": 600,
               "manager": {"version": "4.10.0", "links": {"windows_64": "https://downloads.exemplo.test/keydesk"}}},
  "accounts": [
   {"username": "operador", "password": "x", "refreshToken": "refresh-operador", "compartments": []},
   {"username": "bruna", "password": "s3cret, com virgula", "accessToken": "tok-bruna",
    "compartments": [
      {"uuid": "c1", "identificador": "pessoal", "tipo": "PIN", "pin": "1234",
       "titular": {"nome": "Bruna", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k1", "identificador": "assinatura"},
                {"uuid": "k2", "identificador": "sem-certificado", "certificado": false}]},
      {"uuid": "c2", "identificador": "empresa", "tipo": "OTP", "otp": "123456",
       "titular": {"nome": "Bruna", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k3", "identificador": "nota"}]}
    ]},
   {"username": "vazio", "password": "v", "compartments": []},
   {"username": "cifrao", "password": "${system.env.HOME}", "refreshToken": "${application.argv[0]}",
    "compartments": []}
  ]
})";

// Gives the stored keys of a compartment as sorted text, so that a comparison does not depend on
// the store's order: k1 with a certificate reads "k1=assinatura+cert", k2 without one
// "k2=sem-certificado".
std::vector<std::string> uuidsGuardados(const std::string& compartimento)
{
    auto& conf = VudIvaConf::getInstance(false);
    std::vector<std::string> r;
    for (const auto& c : conf.getChaves(conf.obtemCompartimento(compartimento, false, false), false))
        r.push_back(c->getUuid() + "=" + c->getIdentificador() + (c->getCertificado() ? "+cert" : ""));
    std::sort(r.begin(), r.end());
    return r;
}

class LoginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim = new KmsSim(SEED);
        // The store knows the service; the account of these tests is not stored yet.
        store = new KmsSimStore(*sim, "operador", "refresh-operador", {});
    }
    static void TearDownTestSuite()
    {
        delete store;
        delete sim;
    }
    void SetUp() override
    {
        // The store is shared by the suite, so an account left by an earlier test would make the
        // existence checks pass without a login.
        auto& conf = VudIvaConf::getInstance(false);
        for (const char* u : {"bruna", "vazio", "cifrao"}) {
            if (conf.existeUsuario(u))
                conf.removeUsuario(u);
            // Done even when the account is not stored: the cache is separate from the store, and
            // a token left in it could take the place of the login under test.
            KMS::OperacoesWebService::invalidarTokenCache(u);
        }
        sim->clearFaults();
    }

    // The service's key listing of a compartment, changed by the test and served once.
    Poco::JSON::Array::Ptr listagem(const std::string& compartimento)
    {
        // Call this before serveUmaVez for the same compartment, since this request could
        // otherwise use up the single injected answer. It presents bruna's seeded access token and
        // needs no login.
        auto r = sim->request("GET", "/kms/rest/v1/compartimentos/" + compartimento + "/chaves?estendido=TRUE", {},
                              {{"authorization", "Bearer tok-bruna"}});
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function with a
        // result does not allow.
        EXPECT_EQ(200, r.status) << r.body;
        return Poco::JSON::Parser().parse(r.body).extract<Poco::JSON::Array::Ptr>();
    }
    void serveUmaVez(const std::string& compartimento, const Poco::JSON::Array::Ptr& chaves)
    {
        std::ostringstream corpo;
        Poco::JSON::Stringifier::stringify(chaves, corpo);
        Poco::JSON::Object falha;
        falha.set("path", "/kms/rest/v1/compartimentos/" + compartimento + "/chaves");
        falha.set("method", "GET");
        falha.set("action", "status");
        falha.set("status", 200);
        falha.set("body", chaves);
        // One answer is enough for one refresh; the refresh after it sees the seeded keys again,
        // which the refresh test relies on.
        falha.set("count", 1);
        std::ostringstream f;
        falha.stringify(f);
        sim->injectFault(f.str());
    }

    static inline KmsSim* sim = nullptr;
    static inline KmsSimStore* store = nullptr;
};

TEST_F(LoginTest, PasswordLoginStoresAccountCompartmentsAndKeys)
{
    CaixasGravadas caixas;
    auto status = std::make_shared<StatusGravado>();
    OperacoesWebServiceApp::loginKMS("bruna", "s3cret, com virgula", status);

    auto& conf = VudIvaConf::getInstance(false);
    EXPECT_TRUE(conf.existeUsuario("bruna"));
    EXPECT_FALSE(conf.tokenUsuario("bruna").getRefreshToken().empty());
    auto compartimentos = conf.getUuidCompartimentosUsuario("bruna");
    // The order of the stored compartments is not part of the check, so they are sorted before the
    // comparison.
    compartimentos.sort();
    EXPECT_EQ((std::list<std::string>{"c1", "c2"}), compartimentos);
    EXPECT_EQ((std::vector<std::string>{"k1=assinatura+cert", "k2=sem-certificado"}), uuidsGuardados("c1"));
    EXPECT_EQ((std::vector<std::string>{"k3=nota+cert"}), uuidsGuardados("c2"));
    const auto linhas = status->linhas();
    ASSERT_FALSE(linhas.empty());
    // The count includes k2 although it has no certificate: two keys in c1 and one in c2 make 3.
    EXPECT_EQ("conclui: ok Obtidos 3 chave(s)/certificado(s).", linhas.back());
    EXPECT_NE(std::find(linhas.begin(), linhas.end(), "altera: Obtendo certificados de 2 de 2 compartimentos"),
              linhas.end());
    EXPECT_TRUE(caixas.caixas().empty());
}

TEST_F(LoginTest, RefreshFollowsKeysAddedRenamedAndRemovedOnTheService)
{
    CaixasGravadas caixas;
    OperacoesWebServiceApp::loginKMS("bruna", "s3cret, com virgula", nullptr);
    auto& conf = VudIvaConf::getInstance(false);

    // On the service: k2 is gone, k1 renamed, a new key with a certificate and one without.
    auto chaves = listagem("c1");
    // The new listing is built beside the old one, so that skipping k2 and adding k9 do not
    // disturb the indexes of the loop.
    Poco::JSON::Array::Ptr novas = new Poco::JSON::Array;
    for (std::size_t i = 0; i < chaves->size(); ++i) {
        auto chave = chaves->getObject(static_cast<unsigned>(i));
        if (chave->getValue<std::string>("uuid") == "k2")
            continue;
        if (chave->getValue<std::string>("uuid") == "k1") {
            chave->set("identificador", "assinatura-nova");
            novas->add(chave);
            // Poco's object pointers share one object, so k9 is made by writing k1 out and parsing
            // it again. Setting the new uuid through the same pointer would change k1 as well. The
            // copy keeps k1's certificate, which is why k9 is later expected with "+cert".
            std::ostringstream copia;
            chave->stringify(copia);
            auto nova = Poco::JSON::Parser().parse(copia.str()).extract<Poco::JSON::Object::Ptr>();
            nova->set("uuid", "k9");
            nova->set("identificador", "chegou");
            novas->add(nova);
            continue;
        }
        novas->add(chave);
    }
    serveUmaVez("c1", novas);

    // Both compartments are refreshed but just c1 has a changed listing, so c2 must come out as it
    // was.
    OperacoesWebServiceApp::atualizaCacheChaves(conf.getCompartimentosUsuario("bruna", false, false), nullptr);
    EXPECT_EQ((std::vector<std::string>{"k1=assinatura-nova+cert", "k9=chegou+cert"}), uuidsGuardados("c1"));
    // Looked up by the key alone, to show that k2 left the store and not merely this compartment's
    // list.
    EXPECT_FALSE(conf.existeChave("k2"));
    EXPECT_EQ((std::vector<std::string>{"k3=nota+cert"}), uuidsGuardados("c2"));

    // The next refresh sees the service as it is again: k2 comes back, k9 is gone.
    OperacoesWebServiceApp::atualizaCacheChaves(conf.getCompartimentosUsuario("bruna", false, false), nullptr);
    EXPECT_EQ((std::vector<std::string>{"k1=assinatura+cert", "k2=sem-certificado"}), uuidsGuardados("c1"));
}

TEST_F(LoginTest, FailureOnTheSecondCompartmentKeepsTheFirstAndEndsTheLogin)
{
    CaixasGravadas caixas;
    OperacoesWebServiceApp::loginKMS("bruna", "s3cret, com virgula", nullptr);
    auto& conf = VudIvaConf::getInstance(false);
    // The names serve as markers. A key whose compartment is refreshed gets the service's name
    // back; one that was not reached keeps "antigo".
    conf.setIdentificadorChave("k1", "antigo");
    conf.setIdentificadorChave("k3", "antigo");
    sim->injectFault(R"({"path": "/kms/rest/v1/compartimentos/c2/chaves", "action": "status", "status": 503,
                         "body": {"codigoErro": "KMS-ERR500", "descricao": "fora"}, "count": 1})");
    auto status = std::make_shared<StatusGravado>();
    // This login uses the account's token instead of the password. The failure is not raised to
    // the caller: the status conclusion is where it shows.
    EXPECT_NO_THROW(OperacoesWebServiceApp::loginKMS("bruna", KMS::OperacoesWebService::tokenUsuario("bruna", nullptr), status));
    // Compartment c1 is handled before c2 fails, and what it brought is kept: k1 is "assinatura"
    // again while k3 still has its marker.
    EXPECT_EQ("assinatura", conf.getChave("k1", false)->getIdentificador());
    EXPECT_EQ("antigo", conf.getChave("k3", false)->getIdentificador());
    EXPECT_EQ("conclui: falha Erro ao obter certificados.", status->linhas().back());
}

TEST_F(LoginTest, AccountWithoutCompartmentsGetsOnlyItsRow)
{
    auto status = std::make_shared<StatusGravado>();
    OperacoesWebServiceApp::loginKMS("vazio", "v", status);
    auto& conf = VudIvaConf::getInstance(false);
    EXPECT_TRUE(conf.existeUsuario("vazio"));
    // The account row has to exist even though there is no compartment to hang on it; zero keys
    // still counts as a successful end.
    EXPECT_EQ(0u, conf.numeroCompartimentosUsuario("vazio"));
    EXPECT_EQ("conclui: ok Obtidos 0 chave(s)/certificado(s).", status->linhas().back());
}

TEST_F(LoginTest, TokenLoginAfterAPhoneLoginStoresTheAccountRow)
{
    // A phone login yields a portal token and no user name.
    auto r = sim->request("POST", "/auth/realms/cloud/protocol/openid-connect/token",
                          "grant_type=password&username=bruna&password=s3cret%2C%20com%20virgula&client_id="
                              + VudIvaConf::getInstance(false).getPortalWs(false)->getClientId(),
                          {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(200, r.status) << r.body;
    auto o = Poco::JSON::Parser().parse(r.body).extract<Poco::JSON::Object::Ptr>();
    // The token answer is turned into the form the application takes. No user name goes with it,
    // so the next call has to learn from the service whose token it is.
    const KMS::API::AutenticacaoQOrCloud token =
        KMS::OperacoesWebService::convertAuthQOrCloud(Portal::OAuthAutenticacao{
            o->getValue<std::string>("access_token"), o->getValue<std::string>("refresh_token"), 600});
    auto status = std::make_shared<StatusGravado>();
    OperacoesWebServiceApp::loginKMS(token, status);
    auto& conf = VudIvaConf::getInstance(false);
    ASSERT_TRUE(conf.existeUsuario("bruna"));
    // The stored refresh token must be the one from this login, as later access depends on it.
    EXPECT_EQ(token.getRefreshToken(), conf.tokenUsuario("bruna").getRefreshToken());
    EXPECT_EQ(2u, conf.numeroCompartimentosUsuario("bruna"));
    // The second status line shows that the user's name was obtained from the service.
    EXPECT_EQ("conclui: ok Dados do usuário bruna obtido.", status->linhas().at(1));
}

TEST_F(LoginTest, RefusedPasswordsAreShownAndRaised)
{
    CaixasGravadas caixas;
    auto status = std::make_shared<StatusGravado>();
    EXPECT_THROW(OperacoesWebServiceApp::loginKMS("bruna", "errada", status), Portal::ExcecaoPortalSenhaIncorreta);
    // With no status object the refusal must still open a box, hence two boxes for the two
    // attempts.
    EXPECT_THROW(OperacoesWebServiceApp::loginKMS("ninguem", "x", nullptr), Portal::ExcecaoPortalUsuarioInexistente);
    ASSERT_EQ(2u, caixas.caixas().size());
    // rfind with position 0 tries a match at the start alone, so a result of 0 means the text
    // begins with these words; what follows them is left open.
    EXPECT_EQ(0u, caixas.caixas()[0].rfind("Senha incorreta! | Senha incorreta!\n\nTente novamente", 0));
    EXPECT_EQ(0u, caixas.caixas()[1].rfind("Usuário inexistente! | ", 0));
    EXPECT_FALSE(VudIvaConf::getInstance(false).existeUsuario("bruna"));
    const auto linhas = status->linhas();
    // The last two lines are compared, because a refused login must also close its status and not
    // leave it running.
    EXPECT_EQ((std::vector<std::string>{"operacao: falha", "fim"}),
              std::vector<std::string>(linhas.end() - 2, linhas.end()));
}

TEST_F(LoginTest, AddUserModeEndsWithItsExitCode)
{
    // The path is quoted for the shell that runs the command line.
    const std::string keydesk = "'" + keydeskBinary() + "'";
    // A refused password ends the program with code 70 and stores nothing. The variable is set
    // before the command, so it exists for that one program and not for this test.
    EXPECT_EQ(70, run("QOR_KMS_USER_PASSWORD=errada " + keydesk + " /addUser /userLogin=bruna /silence >/dev/null 2>&1"));
    EXPECT_FALSE(VudIvaConf::getInstance(false).existeUsuario("bruna"));
    // The password comes from the environment, so that it does not show in the process list.
    EXPECT_EQ(0, run("QOR_KMS_USER_PASSWORD='s3cret, com virgula' " + keydesk
                         + " /addUser /userL:bruna /silence >/dev/null 2>&1"));
    // The same store is read from this process, so the account must have been written by the
    // program before it ended. This run also gives the option as "/userL:" where the first used
    // "/userLogin=".
    EXPECT_TRUE(VudIvaConf::getInstance(false).existeUsuario("bruna"));
    EXPECT_EQ(2u, VudIvaConf::getInstance(false).numeroCompartimentosUsuario("bruna"));
}

// A password or token that looks like a reference to a setting reaches the service as typed.
TEST_F(LoginTest, AddUserTakesThePasswordAndTokenAsTyped)
{
    auto& conf = VudIvaConf::getInstance(false);
    // The first list names its type because a braced list inside another gives the compiler
    // nothing to deduce from. If either value were expanded on its way, it would no longer match
    // the seeded account and the service would refuse it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/addUser", "/userLogin", "cifrao", "/token:${application.argv[0]}", "/silence"},
          {"/addUser", "/userLogin", "cifrao", "/password", "${system.env.HOME}", "/silence"}}) {
        SCOPED_TRACE(args.at(3));
        const KeydeskRun r = runKeydesk(args);
        EXPECT_EQ(0, r.exitCode) << r.log;
        EXPECT_TRUE(conf.existeUsuario("cifrao"));
        // Removed between the two runs, so that the second check cannot be met by the account the
        // first run stored.
        conf.removeUsuario("cifrao");
        KMS::OperacoesWebService::invalidarTokenCache("cifrao");
    }
}

TEST_F(LoginTest, SecretsStayOutOfTheLogAndTheProcessTables)
{
    const std::string senha = "s3cret, com virgula";
    const std::string token = "token-secreto-0123456789";
    // The login waits on the listing of compartments while the test looks at the process.
    sim->injectFault(R"({"path": "/kms/rest/v1/compartimentos*", "method": "GET", "action": "delay",
                         "delayMs": 60000, "count": 2})");
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
    };
    // The same password and token are passed once through the environment and once as arguments,
    // as each way leaves its traces in a different process table. The injected delay has a count
    // of 2, one for each run.
    const Case cases[] = {
        {"environment", {{"QOR_KMS_USER_PASSWORD", senha}, {"QOR_KMS_KEY_AUTH_TOKEN", token}},
         {"/addUser", "/userLogin", "bruna", "/silence"}},
        {"command line", {}, {"/addUser", "/userLogin:bruna", "/password:" + senha, "/signAuthToken", token, "/silence"}},
    };
    std::vector<std::string> logs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScopedEnv>> env;
        // The variables are set in this process so that the child inherits them, and dropped right
        // after the start. The child has its own copy by then, and the second case must not
        // inherit them.
        for (const auto& [nome, valor] : c.env)
            env.push_back(std::make_unique<ScopedEnv>(nome.c_str(), valor));
        auto processo = Platform::ProcessRunner::system()->start(keydeskBinary(), c.args);
        env.clear();
        const std::string proc = "/proc/" + std::to_string(processo->pid());
        // This log line comes once the login has its token, when the delayed listing is next. The
        // process has then read both values and is still alive to be looked at.
        EXPECT_TRUE(pollUntil([&] {
            return keydeskLog(processo->pid()).find("Token do portal obtido para 'bruna'") != std::string::npos;
        }));
        // On Linux these files show the memory the process was started with. Removing a variable
        // with unsetenv would not blank it there, so the values must have been overwritten.
        for (const char* tabela : {"/environ", "/cmdline"}) {
            const std::string texto = readFile(proc + tabela);
            EXPECT_EQ(std::string::npos, texto.find(senha)) << tabela;
            EXPECT_EQ(std::string::npos, texto.find(token)) << tabela;
        }
        // No core file of a process that holds them.
        EXPECT_TRUE(std::regex_search(readFile(proc + "/limits"), std::regex("Max core file size +0 +0 ")))
            << readFile(proc + "/limits");
        // Terminated instead of waited for, as the listing would hold it for up to 60 seconds. The
        // log is read afterwards so that it includes what was written up to the end.
        processo->terminate();
        logs.push_back(keydeskLog(processo->pid()));
    }
    for (const std::string& log : logs) {
        // Finding the mode first proves that a log was read; on an empty text the two absence
        // checks would pass without meaning anything.
        EXPECT_NE(std::string::npos, log.find("[CLI] modo=addUser"));
        EXPECT_EQ(std::string::npos, log.find(senha));
        EXPECT_EQ(std::string::npos, log.find(token));
    }
}

TEST_F(LoginTest, ProgramsTheManagerStartsInheritNoSecret)
{
    const std::string senha = "s3cret, com virgula";
    // The manager's own dialogs come from a stand-in that waits while the test looks at it.
    GuiStandIn gui(TestStore::installFolder());
    const std::string libera = gui.dir() + "/libera";
    GuiStandIn::Answer espera = GuiStandIn::Answer::code(0);
    espera.waitFor = libera;
    gui.answerAny(espera);

    // A forced version check ends with a box ("already up to date"), which is a program of its own.
    std::unique_ptr<Platform::RunningProcess> processo;
    {
        // The password is in the environment just while the manager starts; the process handle is
        // declared outside the block because it is needed after it.
        ScopedEnv env("QOR_KMS_USER_PASSWORD", senha);
        processo = Platform::ProcessRunner::system()->start(keydeskBinary(),
                                                            {"/gui", KMS::Util::base64Encoder("atualizacao T")});
    }
    const auto pedidos = gui.waitForRequests(1);
    const std::string ambiente = readFile("/proc/" + std::to_string(pedidos.at(0).pid) + "/environ");
    writeFile(libera, "");
    EXPECT_EQ("alert", pedidos.at(0).word);
    // HOME shows that the environment was really read and that ordinary variables are passed on;
    // without it an empty text would satisfy the next two checks.
    EXPECT_NE(std::string::npos, ambiente.find("HOME="));
    EXPECT_EQ(std::string::npos, ambiente.find("QOR_KMS_USER_PASSWORD"));
    EXPECT_EQ(std::string::npos, ambiente.find(senha));
    // The manager waits for its dialog, so it can end only after the release above. ASSERT stops
    // here on a timeout, because the exit code and output mean nothing before the end.
    ASSERT_TRUE(processo->wait(std::chrono::seconds(60)));
    EXPECT_EQ(0, processo->exitCode());
    EXPECT_EQ("0", processo->output());
}

} // namespace
} // namespace Qor::Test
