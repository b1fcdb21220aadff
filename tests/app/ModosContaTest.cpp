#include "GuiStandIn.h"
#include "KeydeskRun.h"
#include "KmsSim.h"
#include "KmsSimClient.h"
#include "KmsSimStore.h"
#include "ScopedEnv.h"
#include "SigningFixture.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Platform/Clock.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <map>

namespace Qor::Test {
namespace {

using KMS::Conf::VudIvaConf;
using Tipo = KMS::API::Compartimento::Tipo;

// The account "ana" (password "s3nha") with a PIN compartment: one key that signs, one whose
// use the service restricts to another product.
const char* const SEED = R"({
  "settings": {"accessTokenSeconds": 600},
  "accounts": [{"username": "ana", "password": "s3nha", "accessToken": "tok-ana",
    "compartments": [{"uuid": "c-ana", "identificador": "Demonstração", "tipo": "PIN", "pin": "1234",
      "pinAttempts": 99, "titular": {"nome": "Ana", "cpfCnpj": "00000000191"},
      "vinculo": {"razaoSocial": "Empresa", "cnpj": "00000000000191"},
      "keys": [{"uuid": "k-ana", "identificador": "assinatura"},
               {"uuid": "k-restrita", "identificador": "restrita",
                "politicaRestricao": {"dominios": ["outro.example"], "produto": "Outro Produto", "validade": "2030-01-01T00:00:00Z"}}]}]}]})";

class ModosContaTest : public ::testing::Test {
protected:
    // The simulator comes first because the store is built on a reference to it.
    static void SetUpTestSuite()
    {
        sim = new KmsSim(SEED);
        // The store knows the service; no account is stored yet.
        store = new KmsSimStore(*sim, "ninguem", "refresh-ninguem", {});
        // Lives as long as the suite, so its request list may already hold entries from earlier
        // tests; the tests compare the count before and after instead of expecting zero.
        gui = new GuiStandIn(TestStore::installFolder());
    }
    // Reverse order of construction: the store was given a reference to the simulator, which
    // therefore goes last.
    static void TearDownTestSuite()
    {
        delete gui;
        delete store;
        delete sim;
    }
    // Takes out the account under both names it can have: /addUser stores it as "ana", while
    // /addAuthCert without an earlier /addUser stores it under the compartment's identificador,
    // "Demonstração". Pre-authorizations issued by the simulator are not touched here; a test that
    // counts them has to clear them itself.
    void SetUp() override
    {
        auto& conf = VudIvaConf::getInstance(false);
        for (const std::string& conta : {std::string("ana"), std::string("Demonstração")}) {
            if (conf.existeUsuario(conta))
                conf.removeUsuario(conta);
            // Done even when the account is not stored, so that an access token cached by an
            // earlier row cannot stand in for the login under test.
            KMS::OperacoesWebService::invalidarTokenCache(conta);
        }
        sim->clearFaults();
    }

    // A fresh portal refresh token, as a portal hands it to a provisioning script.
    static std::string refreshToken()
    {
        // Logs in with the password directly at the simulator, outside any mode, so the account
        // stays absent from the stored configuration.
        const auto r = sim->request("POST", "/auth/realms/cloud/protocol/openid-connect/token",
                                    "grant_type=password&scope=offline_access&username=ana&password=s3nha&client_id="
                                        + KMS::Conf::InstallConf::getValue("QOR_OAUTH_CLIENT_ID"),
                                    {{"Content-Type", "application/x-www-form-urlencoded"}});
        // getValue throws when the reply has no refresh_token, so a refused login fails here and
        // not later inside a mode.
        return Poco::JSON::Parser().parse(r.body).extract<Poco::JSON::Object::Ptr>()->getValue<std::string>(
            "refresh_token");
    }

    // A signing token of the key, issued by the service for that application.
    static KMS::API::Credenciais::TokenAssinatura tokenAssinatura(const std::string& chave, const std::string& app)
    {
        // Uses the seed's own access token and PIN, so no stored account is needed. The result is
        // just returned: a test that wants it in the configuration must store it with
        // conf.tokenAssinatura, or pass it to a mode through the environment.
        KMS::API::KMSService servico(kmsSimRest(*sim));
        const KMS::API::Compartimento c("c-ana", "Demonstração", "HSM-SIM-01", "", "", "", "", Tipo::PIN, {});
        KMS::API::ContextoDeAssinatura contexto("assinatura", chave, false);
        return *servico.preAutorizarAssinatura(c, KMS::API::Credenciais::PIN("1234"),
                                               KMS::API::TermoDePreAutorizacao(app, "script", 100, 3600, contexto),
                                               KMS::API::AutenticacaoQOrCloud("tok-ana", "", 3600));
    }

    // The simulator's own count for the compartment. It tells a grant revoked at the service from
    // one merely dropped from the local configuration.
    static int preAutorizacoes()
    {
        const auto r = sim->request("GET", "/_sim/compartments/c-ana");
        return Poco::JSON::Parser().parse(r.body).extract<Poco::JSON::Object::Ptr>()->getValue<int>(
            "preAuthorizations");
    }

    static KmsSim* sim;
    static KmsSimStore* store;
    static GuiStandIn* gui;
};

KmsSim* ModosContaTest::sim = nullptr;
KmsSimStore* ModosContaTest::store = nullptr;
GuiStandIn* ModosContaTest::gui = nullptr;

TEST_F(ModosContaTest, AddUserByPasswordAndByRefreshTokenWithNoWindow)
{
    // Taken once before the table, so the comparison at the end covers the runs of every row.
    const std::size_t dialogosAntes = gui->requests().size();
    struct Caso {
        const char* nome;
        std::map<std::string, std::string> env;
        int saida;
        bool guardada;
    };
    // The refresh token is fetched while the table is built, before the first row runs.
    const Caso casos[] = {
        {"password", {{"QOR_KMS_USER_LOGIN", "ana"}, {"QOR_KMS_USER_PASSWORD", "s3nha"}}, 0, true},
        {"refresh token", {{"QOR_KMS_USER_LOGIN", "ana"}, {"QOR_KMS_PORTAL_TOKEN", refreshToken()}}, 0, true},
        {"wrong password", {{"QOR_KMS_USER_LOGIN", "ana"}, {"QOR_KMS_USER_PASSWORD", "errada"}}, 70, false},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Without this the account stored by the refresh token row would still be there in the
        // wrong password row, which expects none.
        SetUp();
        // Held in a container so that the variables, whose number depends on the row, stay set
        // until the end of the iteration and are gone before the next one.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [nome, valor] : caso.env)
            env.push_back(std::make_unique<ScopedEnv>(nome.c_str(), valor));
        const KeydeskRun r = runKeydesk({"/addUser", "/silence"});
        EXPECT_EQ(r.exitCode, caso.saida) << r.log;
        EXPECT_EQ(VudIvaConf::getInstance(false).existeUsuario("ana"), caso.guardada);
        // An account entry alone is not enough: the key and its identificador from the seed must
        // have been stored with it.
        if (caso.guardada) {
            EXPECT_EQ(VudIvaConf::getInstance(false).getChave("k-ana", false)->getIdentificador(), "assinatura");
        }
        // No secret of the run reaches its log.
        for (const auto& [nome, valor] : caso.env)
            if (nome != "QOR_KMS_USER_LOGIN") {
                EXPECT_EQ(r.log.find(valor), std::string::npos) << nome;
            }
    }
    EXPECT_EQ(gui->requests().size(), dialogosAntes);
}

TEST_F(ModosContaTest, AddAuthCertStoresTheTokenOrRefusesARestrictedKey)
{
    // autorizada tells whether a token must end up stored for k-ana. contaGuardada is false just
    // for the key that belongs to no compartment; a restricted key is refused too, yet its account
    // stays.
    struct Caso {
        const char* nome;
        std::string uuid;    // as typed
        bool antesAddUser;   // the account was added first (its compartment is stored)
        int saida;
        bool autorizada;
        bool contaGuardada = true;
    };
    // The order matters: the rerun row must directly follow "granted", since it works on what that
    // row left stored.
    const Caso casos[] = {
        {"granted", "k-ana", false, 0, true},
        {"granted again (rerun)", "k-ana", false, 0, true},
        {"granted after addUser", "k-ana", true, 0, true},
        {"uuid in other letter case", "K-ANA", false, 0, true},
        {"restricted key", "k-restrita", false, 70, false},
        {"restricted key in other letter case", "K-Restrita", false, 70, false},
        {"key of no compartment of the account", "k-nada", false, 70, false, false},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Compared as std::string so that the text is compared, not the addresses of two literals.
        if (caso.nome != std::string("granted again (rerun)"))
            SetUp();
        // The braces end the login variables before the next run, so /addAuthCert has the portal
        // token to work with and not the password.
        if (caso.antesAddUser) {
            ScopedEnv u("QOR_KMS_USER_LOGIN", std::string("ana")), p("QOR_KMS_USER_PASSWORD", std::string("s3nha"));
            ASSERT_EQ(runKeydesk({"/addUser", "/silence"}).exitCode, 0);
        }
        // Issued for k-ana in every row, also where the typed uuid names another key; in those
        // rows the mode gets a token that does not belong to the key it was asked to authorize.
        const auto token = tokenAssinatura("k-ana", "Firefox");
        ScopedEnv t("QOR_KMS_PORTAL_TOKEN", refreshToken()), a("QOR_KMS_KEY_AUTH_TOKEN", token.getValor()),
            au("QOR_KMS_KEY_AUTH_UUID", token.getUuid());
        const KeydeskRun r =
            runKeydesk({"/addAuthCert", "/uuidCertificate:" + caso.uuid, "/aplication:Firefox", "/silence"});
        EXPECT_EQ(r.exitCode, caso.saida) << r.log;
        // The name the compartment is stored under shows how the account got there: "ana" when
        // /addUser ran first, "Demonstração" when /addAuthCert added it, empty when it was not
        // kept.
        auto& conf = VudIvaConf::getInstance(false);
        // The account is kept after a refusal; the key's token is stored under the service's uuid.
        EXPECT_EQ(conf.userNameDoCompartimento(*conf.obtemCompartimento("c-ana", false, false)),
                  !caso.contaGuardada ? "" : caso.antesAddUser ? "ana" : "Demonstração");
        // For any application of this computer, stored under the service's uuid.
        EXPECT_EQ(conf.existeTokenAssinatura("k-ana", ""), caso.autorizada);
        EXPECT_FALSE(conf.existeTokenAssinatura("k-restrita", ""));
        // For the row typed as "K-ANA" the token must be found under "k-ana" and not under the
        // typed spelling. Rows typed as "k-ana" are left out because there both spellings are the
        // same.
        EXPECT_FALSE(caso.uuid != "k-ana" && conf.existeTokenAssinatura(caso.uuid, ""));
        EXPECT_EQ(r.log.find(token.getValor()), std::string::npos);
        // Refused rows have no stored token to sign with.
        if (!caso.autorizada)
            continue;
        // An application signs with it at once, asking nothing.
        const std::size_t dialogosAntes = gui->requests().size();
        // Names the application the token was granted to, "Firefox".
        KMS::API::TermoDeAutorizacao termo("Firefox", "teste");
        const auto assinaturas = KMS::OperacoesWebService::assinar(
            *conf.getCompartimentoDaChave("k-ana", true), contextoSha256("k-ana", "documento"), termo, false);
        // Fatal on failure, because front() below must not be called on an empty vector.
        ASSERT_EQ(assinaturas.size(), 1u);
        EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-ana"), "documento", assinaturas.front()));
        EXPECT_EQ(gui->requests().size(), dialogosAntes);
    }
}

TEST_F(ModosContaTest, RemoveAuthTokenRevokesWhatItRemoves)
{
    auto& conf = VudIvaConf::getInstance(false);
    // Brings the account to a known state: no grants at the service, the account added by
    // /addUser, then a key token, a compartment token, both or neither. Each grant is made at the
    // service and also stored locally, so a removal has two places to clear.
    const auto autoriza = [&](bool chave, bool compartimento) {
        SetUp();
        // Only this case's grants live at the service.
        KMS::API::KMSService(kmsSimRest(*sim))
            .removerTodosTokensPreAutorizacao(
                KMS::API::Compartimento("c-ana", "Demonstração", "HSM-SIM-01", "", "", "", "", Tipo::PIN, {}),
                KMS::API::Credenciais::PIN("1234"), KMS::API::AutenticacaoQOrCloud("tok-ana", "", 3600));
        ScopedEnv u("QOR_KMS_USER_LOGIN", std::string("ana")), p("QOR_KMS_USER_PASSWORD", std::string("s3nha"));
        // Comes before the tokens, which are stored for this account's key and compartment.
        // ASSERT_EQ expands to a plain return, so the lambda must keep its void return type.
        ASSERT_EQ(runKeydesk({"/addUser", "/silence"}).exitCode, 0);
        if (chave)
            conf.tokenAssinatura("k-ana", tokenAssinatura("k-ana", "Firefox"), Platform::Clock::now() + 3600, false);
        if (compartimento) {
            KMS::API::KMSService servico(kmsSimRest(*sim));
            const KMS::API::Compartimento c("c-ana", "Demonstração", "HSM-SIM-01", "", "", "", "", Tipo::PIN, {});
            conf.tokenAssinatura("c-ana",
                                 *servico.preAutorizarAssinaturaCompartimento(
                                     c, KMS::API::Credenciais::PIN("1234"),
                                     KMS::API::TermoDePreAutorizacao("Firefox", "todas", 100, 3600),
                                     KMS::API::AutenticacaoQOrCloud("tok-ana", "", 3600)),
                                 Platform::Clock::now() + 3600);
        }
    };
    // servicoFora makes the service refuse revocations; contaFica tells whether the account is
    // still stored after the run.
    struct Caso {
        const char* nome;
        bool chave, compartimento, servicoFora;
        int saida;
        bool contaFica;
    };
    // Removing the key token takes the account along, removing just the compartment token leaves
    // it, and having nothing to remove gives exit code 70.
    const Caso casos[] = {
        {"key token: the account leaves", true, false, false, 0, false},
        {"compartment token", false, true, false, 0, true},
        {"both", true, true, false, 0, false},
        {"neither", false, false, false, 70, true},
        {"service refusing revocations", true, false, true, 70, false},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        autoriza(caso.chave, caso.compartimento);
        // Injected after autoriza, which calls SetUp and so would clear it. It matches DELETE
        // requests under /kms/rest/, leaving the portal's token route working.
        if (caso.servicoFora)
            sim->injectFault(R"({"path": "/kms/rest/*", "method": "DELETE", "status": 503, "count": 10})");
        // Both uuids are passed in each row, so the mode has to cope with a grant that is not
        // there.
        const KeydeskRun r = runKeydesk({"/removeAuthToken", "/uuidCertificate:k-ana", "/uuidCompartimento:c-ana",
                                         "/aplication:Firefox", "/silence"});
        EXPECT_EQ(r.exitCode, caso.saida) << r.log;
        EXPECT_EQ(conf.existeUsuario("ana"), caso.contaFica);
        EXPECT_FALSE(conf.existeTokenAssinaturaCompartimento("c-ana") && !caso.servicoFora);
        // When the service refuses, the local account is still removed, and the log must say that
        // the grant was not revoked there. In the other rows the service itself must hold no grant
        // any more.
        if (caso.servicoFora)
            EXPECT_NE(r.log.find("não revogada no serviço"), std::string::npos);
        else
            EXPECT_EQ(preAutorizacoes(), 0);
        sim->clearFaults();
    }
}

// A mode under "silence" whose operation would ask for a new login (the stored portal login
// expired and the portal refuses to renew it) asks nobody: keyhub's bridge is answered inside
// the mode's process, from its log, and no dialog process starts.
TEST_F(ModosContaTest, SilentModeAsksNoDialogProcessWhenTheOperationWouldPrompt)
{
    auto& conf = VudIvaConf::getInstance(false);
    {
        // Scoped to this block, so the mode run below finds no login or password in its
        // environment to fall back on.
        ScopedEnv u("QOR_KMS_USER_LOGIN", std::string("ana")), p("QOR_KMS_USER_PASSWORD", std::string("s3nha"));
        ASSERT_EQ(runKeydesk({"/addUser", "/silence"}).exitCode, 0);
    }
    // Gives the mode a grant to revoke, which is what makes it need the portal login.
    conf.tokenAssinatura("k-ana", tokenAssinatura("k-ana", "Firefox"), Platform::Clock::now() + 3600, false);
    // Replaces the login saved by /addUser with a refresh token the simulator never issued, so
    // renewing it is refused.
    conf.alteraTokenUsuario("ana", KMS::API::AutenticacaoQOrCloud("refresh-recusado"));
    const std::size_t dialogosAntes = gui->requests().size();
    // The exit code is left unchecked: what counts here is the log line and the unchanged number
    // of dialogs.
    const KeydeskRun r = runKeydesk({"/removeAuthToken", "/uuidCertificate:k-ana", "/aplication:Firefox", "/silence"});
    EXPECT_NE(r.log.find("[CLI] novo login não solicitado: ana"), std::string::npos) << r.log;
    EXPECT_EQ(gui->requests().size(), dialogosAntes);
}

} // namespace
} // namespace Qor::Test
