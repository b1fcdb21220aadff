// A host that keeps the module loaded while the service restarts and forgets every token it
// issued, and the manager program, in a process of its own, stores a new login and
// pre-authorisation: the host signs again without being restarted.

#include "FirefoxDeTeste.h"
#include "GuiStandIn.h"
#include "KeydeskRun.h"
#include "KmsSim.h"
#include "KmsSimClient.h"
#include "KmsSimLogin.h"
#include "Poll.h"
#include "ScopedEnv.h"
#include "SigningFixture.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/PKCS11/Cryptoki.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace Qor::Test {
namespace {

const char* const semente = R"({
  "accounts": [{"username": "bia", "password": "s3nha", "accessToken": "tok-bia", "refreshToken": "refresh-bia",
    "compartments": [
      {"uuid": "c-bia", "identificador": "pessoal", "tipo": "PIN", "pin": "1234", "pinAttempts": 99,
       "titular": {"nome": "Bia", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k-bia", "identificador": "contrato-bia", "subject": {"C": "BR", "CN": "Bia"}}]}]}]})";

// The host's answers so far: the code of each signature asked ("sign rv=0x<code> ms=<n>").
std::vector<unsigned long> respostas(const std::string& saida)
{
    std::vector<unsigned long> r;
    static const std::regex linha("sign rv=0x([0-9a-f]+) ms=[0-9]+\n");
    const std::string texto = readFile(saida);
    for (std::sregex_iterator i(texto.begin(), texto.end(), linha), fim; i != fim; ++i)
        r.push_back(std::stoul((*i)[1].str(), nullptr, 16));
    return r;
}

// A fresh refresh token of the account, as the portal hands it to a provisioning script.
std::string refreshToken(const KmsSim& sim)
{
    const auto r = sim.request("POST", "/auth/realms/cloud/protocol/openid-connect/token",
                               "grant_type=password&scope=offline_access&username=bia&password=s3nha&client_id="
                                   + KMS::Conf::InstallConf::getValue("QOR_OAUTH_CLIENT_ID"),
                               {{"Content-Type", "application/x-www-form-urlencoded"}});
    return Poco::JSON::Parser().parse(r.body).extract<Poco::JSON::Object::Ptr>()->getValue<std::string>(
        "refresh_token");
}

// The requests the service logged so far ("kms-sim: METHOD PATH STATUS" lines).
std::vector<std::string> pedidos(const KmsSim& sim)
{
    std::vector<std::string> linhas;
    std::istringstream log(readFile(sim.logFile()));
    for (std::string linha; std::getline(log, linha);)
        if (linha.rfind("kms-sim: ", 0) == 0 && linha.find(" /") != std::string::npos)
            linhas.push_back(linha);
    return linhas;
}

std::size_t pedidosDeLogin(const GuiStandIn& gui)
{
    std::size_t n = 0;
    for (const auto& pedido : gui.requests())
        n += pedido.word == "recuperaPortal";
    return n;
}

} // namespace

TEST(NovoLoginTest, ARunningHostSignsAgainAfterTheServiceForgotItsLoginAndAnotherProcessLoggedIn)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    login.preAutoriza("c-bia", "1234");
    // Every dialog the host asks for is answered "no" (the user does not log in there).
    GuiStandIn gui(TestStore::installFolder());

    const std::string dir = TestEnvironment::current().tmp() + "/novo-login";
    run("rm -rf " + dir + " && mkdir -p " + dir);
    const std::vector<unsigned char> digestInfo = sha256DigestInfo("contrato de teste\n");
    writeFile(dir + "/digestinfo.bin", std::string(digestInfo.begin(), digestInfo.end()));
    const std::string comandos = dir + "/comandos", saida = dir + "/host.txt";
    ASSERT_EQ(::mkfifo(comandos.c_str(), 0600), 0);
    // Read-write, so that opening does not wait for the host; closing it ends the host.
    const int escrita = ::open(comandos.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(escrita, 0);
    // Other tests of the program may have left accounts in the store: the host signs with the key
    // of this one.
    Processo host(PKCS11_HOST, {TOKENMOD_PATH, "--serve", "contrato-bia", dir + "/digestinfo.bin", comandos}, saida);
    ASSERT_EQ(esperaNoTexto([&] { return host.terminou()                    ? std::string("fim")
                                         : std::filesystem::exists(saida) ? readFile(saida)
                                                                           : std::string(); },
                            std::regex("ready\n|fim"), std::chrono::seconds(60)),
              "ready\n")
        << readFile(saida);
    const auto assina = [&] {
        const std::size_t antes = respostas(saida).size();
        EXPECT_EQ(::write(escrita, "sign\n", 5), 5);
        EXPECT_TRUE(pollUntil([&] { return respostas(saida).size() > antes || host.terminou(); },
                              std::chrono::seconds(60)))
            << readFile(saida);
        const std::vector<unsigned long> r = respostas(saida);
        return r.size() > antes ? r.back() : CKR_GENERAL_ERROR;
    };
    ASSERT_EQ(assina(), CKR_OK);

    // The service restarts from its seed: the access and refresh tokens the host holds and the
    // pre-authorisation stored for the key are unknown to it now.
    sim.restart();
    // Its configuration is no token: the portal still knows this installation's client.
    sim.settings(R"({"clientId": ")" + KMS::Conf::InstallConf::getValue("QOR_OAUTH_CLIENT_ID") + "\"}");
    // Until someone logs in again, every signature fails, from the first one on alike: the
    // connections the service dropped are opened anew, and each signature costs a refused
    // renewal or two and asks the user to log in, and nothing else, however many came before it.
    const std::size_t pedidosAntes = pedidos(sim).size(), dialogosAntes = gui.requests().size();
    constexpr std::size_t falhas = 4;
    for (std::size_t i = 0; i < falhas; ++i)
        EXPECT_NE(assina(), CKR_OK);
    const std::vector<std::string> feitos = pedidos(sim);
    EXPECT_LE(feitos.size() - pedidosAntes, 2 * falhas)
        << ::testing::PrintToString(std::vector<std::string>(feitos.begin() + pedidosAntes, feitos.end()));
    const std::size_t loginsPedidos = pedidosDeLogin(gui);
    std::vector<std::string> dialogos;
    for (const auto& pedido : gui.requests())
        dialogos.push_back(pedido.word);
    dialogos.erase(dialogos.begin(), dialogos.begin() + static_cast<std::ptrdiff_t>(dialogosAntes));
    EXPECT_EQ(dialogos, std::vector<std::string>(falhas, "recuperaPortal"));

    // The manager program, in a process of its own, stores a new login of the account and a new
    // pre-authorisation of the key.
    const std::string portal = refreshToken(sim);
    const auto& compartimento = *login.compartimentos().front();
    const auto& chave = *compartimento.getChaves().front();
    const auto token = KMS::API::KMSService(kmsSimRest(sim)).preAutorizarAssinatura(
        compartimento, KMS::API::Credenciais::PIN("1234"),
        KMS::API::TermoDePreAutorizacao("", "script", 100, 3600, KMS::API::ContextoDeAssinatura(chave, false)),
        KMS::API::AutenticacaoQOrCloud("tok-bia", "", 3600));
    ASSERT_TRUE(token);
    {
        ScopedEnv t("QOR_KMS_PORTAL_TOKEN", portal), a("QOR_KMS_KEY_AUTH_TOKEN", token->getValor()),
            au("QOR_KMS_KEY_AUTH_UUID", token->getUuid());
        const KeydeskRun k = runKeydesk({"/addAuthCert", "/uuidCertificate:k-bia", "/silence"});
        ASSERT_EQ(k.exitCode, 0) << k.log;
    }

    // The same host signs again, asking nothing.
    EXPECT_EQ(assina(), CKR_OK) << logDoProcesso(host.pid());
    EXPECT_EQ(assina(), CKR_OK);
    EXPECT_EQ(pedidosDeLogin(gui), loginsPedidos);

    ::close(escrita);
    EXPECT_EQ(host.espera(std::chrono::seconds(60)), 0) << readFile(saida);
}

} // namespace Qor::Test
