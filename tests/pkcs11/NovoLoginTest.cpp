// A host that keeps the module loaded while the service restarts and forgets every token it
// issued, and the manager program, in a process of its own, stores a new login and
// pre-authorisation: the host signs again without being restarted.

#include "FirefoxDeTeste.h"
#include "GuiStandIn.h"
#include "KeydeskRun.h"
#include "KmsSim.h"
#include "KmsSimClient.h"
#include "KmsSimLogin.h"
#include "LogCapture.h"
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
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/PKCS11/Cryptoki.h>
#include <Qor/Platform/NamedLock.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/ProcessTable.h>

#include <Poco/AutoPtr.h>
#include <Poco/Data/Session.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Qor::Test {
namespace {

const char* const semente = R"({
  "accounts": [{"username": "bia", "password": "s3nha", "accessToken": "tok-bia", "refreshToken": "refresh-bia",
    "compartments": [
      {"uuid": "c-bia", "identificador": "pessoal", "tipo": "PIN", "pin": "1234", "pinAttempts": 99,
       "titular": {"nome": "Bia", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k-bia", "identificador": "contrato-bia", "subject": {"C": "BR", "CN": "Bia"}}]}]}]})";

// Two accounts of the user, each with a key.
const char* const duasContas = R"({
  "accounts": [{"username": "bia", "password": "s3nha", "accessToken": "tok-bia", "refreshToken": "refresh-bia",
    "compartments": [
      {"uuid": "c-bia", "identificador": "pessoal", "tipo": "PIN", "pin": "1234", "pinAttempts": 99,
       "titular": {"nome": "Bia", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k-bia", "identificador": "contrato-bia", "subject": {"C": "BR", "CN": "Bia"}}]}]},
   {"username": "caio", "password": "s3nha", "accessToken": "tok-caio", "refreshToken": "refresh-caio",
    "compartments": [
      {"uuid": "c-caio", "identificador": "empresa", "tipo": "PIN", "pin": "4321", "pinAttempts": 99,
       "titular": {"nome": "Caio", "cpfCnpj": "00000000272"},
       "keys": [{"uuid": "k-caio", "identificador": "contrato-caio", "subject": {"C": "BR", "CN": "Caio"}}]}]}]})";

// The portal's token endpoint holds the next grant this long before it answers.
void seguraAProximaRenovacao(const KmsSim& sim, int ms)
{
    sim.injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                        "action": "delay", "delayMs": )" + std::to_string(ms) + R"(, "count": 1})");
}

std::string refreshGuardado(const std::string& conta)
{
    return KMS::Conf::VudIvaConf::getInstance().tokenUsuario(conta).getRefreshToken();
}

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

// A fresh folder of the test's temporary tree named `nome`, holding digestinfo.bin: the SHA-256
// DigestInfo of the text the hosts sign. Its path.
std::string pastaComDigestInfo(const std::string& nome)
{
    const std::string dir = TestEnvironment::current().tmp() + "/" + nome;
    run("rm -rf " + dir + " && mkdir -p " + dir);
    const std::vector<unsigned char> digestInfo = sha256DigestInfo("contrato de teste\n");
    writeFile(dir + "/digestinfo.bin", std::string(digestInfo.begin(), digestInfo.end()));
    return dir;
}

// A host that keeps the module loaded, signing the DigestInfo of "contrato de teste\n" with the key
// of the label at each call of assina(), its signature written to `assinatura`.
class HostQueFica {
public:
    HostQueFica(const std::string& pasta, const std::string& rotulo)
        : dir(pastaComDigestInfo(pasta)), comandos(dir + "/comandos"), saida(dir + "/host.txt"),
          assinatura(dir + "/assinatura.bin")
    {
        EXPECT_EQ(::mkfifo(comandos.c_str(), 0600), 0);
        // Read-write, so that opening does not wait for the host; closing it ends the host.
        escrita = ::open(comandos.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(escrita, 0);
        host = std::make_unique<Processo>(
            PKCS11_HOST, std::vector<std::string>{TOKENMOD_PATH, "--serve", rotulo, dir + "/digestinfo.bin", comandos,
                                                  assinatura},
            saida);
        pronto = esperaNoTexto([&] { return host->terminou()                    ? std::string("fim")
                                            : std::filesystem::exists(saida) ? readFile(saida)
                                                                              : std::string(); },
                               std::regex("ready\n|fim"), Qor::Test::timeLeft())
                 == "ready\n";
    }
    ~HostQueFica()
    {
        if (escrita >= 0)
            ::close(escrita);
    }
    // The host's code for one more signature.
    unsigned long assina()
    {
        const std::size_t antes = respostas(saida).size();
        EXPECT_EQ(::write(escrita, "sign\n", 5), 5);
        EXPECT_TRUE(pollUntil([&] { return respostas(saida).size() > antes || host->terminou(); },
                              Qor::Test::timeLeft()))
            << readFile(saida);
        const std::vector<unsigned long> r = respostas(saida);
        return r.size() > antes ? r.back() : CKR_GENERAL_ERROR;
    }
    // Closes the commands: the host finalises the module and ends; its exit code.
    int encerra()
    {
        ::close(escrita);
        escrita = -1;
        return host->espera(Qor::Test::timeLeft());
    }

    static inline const std::string kTexto = "contrato de teste\n";
    const std::string dir, comandos, saida, assinatura;
    std::unique_ptr<Processo> host;
    int escrita = -1;
    bool pronto = false;
};

} // namespace

TEST(NovoLoginTest, ARunningHostSignsAgainAfterTheServiceForgotItsLoginAndAnotherProcessLoggedIn)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    login.preAutoriza("c-bia", "1234");
    // Every dialog the host asks for is answered "no" (the user does not log in there).
    GuiStandIn gui(TestStore::installFolder());

    HostQueFica h("novo-login", "contrato-bia");
    ASSERT_TRUE(h.pronto) << readFile(h.saida);
    const auto assina = [&h] { return h.assina(); };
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
    EXPECT_EQ(assina(), CKR_OK) << logDoProcesso(h.host->pid());
    EXPECT_EQ(assina(), CKR_OK);
    EXPECT_EQ(pedidosDeLogin(gui), loginsPedidos);

    EXPECT_EQ(h.encerra(), 0) << readFile(h.saida);
}


// A host that keeps the module loaded, while the service stops taking the access token the
// module holds as valid (forgotten by a restart that kept its logins, or expired early): the next
// signature renews it once with the stored refresh token and signs, asking the user nothing.
TEST(NovoLoginTest, ARunningHostSignsWithOneRenewalAfterTheServiceRefusedItsAccessToken)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    login.preAutoriza("c-bia", "1234");
    // Every dialog the host asks for is answered "no": none may open.
    GuiStandIn gui(TestStore::installFolder());
    HostQueFica h("token-recusado", "contrato-bia");
    ASSERT_TRUE(h.pronto) << readFile(h.saida);
    ASSERT_EQ(h.assina(), CKR_OK); // the module now holds a live access token
    // The stand-in's record of an earlier test of the program in the same folder stays.
    const std::size_t dialogosAntes = gui.requests().size();

    for (const char* rota : {"/_sim/forget-tokens", "/_sim/expire-tokens"}) {
        SCOPED_TRACE(rota);
        std::filesystem::remove(h.assinatura);
        ASSERT_EQ(sim.request("POST", rota, R"({"username":"bia"})").status, 200);
        const std::size_t renovacoes = pedidosDeToken(sim), assinaturas = pedidosDeAssinatura(sim, "k-bia");

        EXPECT_EQ(h.assina(), CKR_OK) << logDoProcesso(h.host->pid());

        EXPECT_EQ(pedidosDeToken(sim) - renovacoes, 1u);
        EXPECT_EQ(pedidosDeAssinatura(sim, "k-bia") - assinaturas, 2u); // refused, then signed
        const std::string assinatura = std::filesystem::exists(h.assinatura) ? readFile(h.assinatura) : "";
        EXPECT_TRUE(verificaAssinatura(login.certificateFile("k-bia"), HostQueFica::kTexto,
                                       std::vector<unsigned char>(assinatura.begin(), assinatura.end())));
        EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));
    }
    EXPECT_EQ(h.encerra(), 0) << readFile(h.saida);
}

// A host calls C_Finalize while its C_Sign waits for the portal to answer the renewal of the
// account's token, then unloads the module or exits at once: C_Finalize returns once the C_Sign
// has ended, with an error code, and the portal's answer is stored, so that the next process
// signs with the login it brought, asking nothing.
TEST(NovoLoginTest, AHostThatFinalisesWhileItsSignatureRenewsKeepsTheLoginThePortalGave)
{
    for (const char* fim : {"unload", "exit"}) {
        SCOPED_TRACE(fim);
        KmsSim sim(semente);
        KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
        login.preAutoriza("c-bia", "1234");
        GuiStandIn gui(TestStore::installFolder());
        const std::size_t dialogosAntes = gui.requests().size();
        const std::string dir = pastaComDigestInfo("finaliza-" + std::string(fim));
        // The host's first signature renews the stored login; the portal answers it late.
        sim.injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                            "action": "delay", "delayMs": 3000, "count": 1})");
        Processo host(PKCS11_HOST,
                      {TOKENMOD_PATH, "--finalize-while-signing", "contrato-bia", dir + "/digestinfo.bin", dir + "/vai", fim},
                      dir + "/host.txt");
        // The portal holds the renewal: the C_Sign waits for it.
        ASSERT_TRUE(pollUntil([&] { return sim.faultsQueued() == 0 || host.terminou(); })) << readFile(dir + "/host.txt");
        writeFile(dir + "/vai", "");
        ASSERT_EQ(host.espera(Qor::Test::timeLeft()), 0) << readFile(dir + "/host.txt");
        const std::string saida = readFile(dir + "/host.txt");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(saida, m, std::regex("finalize rv=0x0 sign=(0x[0-9a-f]+)\nsign rv=(0x[0-9a-f]+)\n")))
            << saida;
        EXPECT_EQ(m[1].str(), m[2].str());
        EXPECT_NE(m[1].str(), "0x0");

        // The login the portal gave in place of the one it spent is the stored one, stored by the
        // renewal's own process once the portal answered.
        EXPECT_TRUE(pollUntil([] {
            return KMS::Conf::VudIvaConf::getInstance().tokenUsuario("bia").getRefreshToken() != "refresh-bia";
        }));
        const std::size_t recusas = recusasDeToken(sim);
        HostQueFica proximo(std::string("proximo-") + fim, "contrato-bia");
        ASSERT_TRUE(proximo.pronto) << readFile(proximo.saida);
        EXPECT_EQ(proximo.assina(), CKR_OK) << logDoProcesso(proximo.host->pid());
        EXPECT_EQ(proximo.encerra(), 0) << readFile(proximo.saida);
        EXPECT_EQ(recusasDeToken(sim), recusas);
        EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));
    }
}

// A host and another program of the user (here the test itself, as the manager) renew the
// account at the same moment while the portal is slow to answer the host's grant: the manager
// sends its grant once the host's answer is stored, with the refresh token that answer brought,
// so the portal refuses neither, the host signs and nobody is asked to log in.
TEST(NovoLoginTest, AHostAndAnotherProgramRenewingTheAccountAtOnceTakeTurns)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    login.preAutoriza("c-bia", "1234");
    GuiStandIn gui(TestStore::installFolder());
    const std::size_t dialogosAntes = gui.requests().size();
    HostQueFica h("vez", "contrato-bia");
    ASSERT_TRUE(h.pronto) << readFile(h.saida);
    const std::size_t recusas = recusasDeToken(sim), renovacoes = pedidosDeToken(sim);
    sim.injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                        "action": "delay", "delayMs": 1500, "count": 1})");
    ASSERT_EQ(::write(h.escrita, "sign\n", 5), 5);
    // The portal holds the host's grant.
    ASSERT_TRUE(pollUntil([&] { return sim.faultsQueued() == 0; }));
    KMS::OperacoesWebService::invalidarTokenCache("bia");
    EXPECT_EQ(desfecho([] { KMS::OperacoesWebService::tokenUsuario("bia", nullptr); }), "ok");
    ASSERT_TRUE(pollUntil([&] { return !respostas(h.saida).empty() || h.host->terminou(); }));
    EXPECT_EQ(respostas(h.saida), std::vector<unsigned long>{CKR_OK}) << logDoProcesso(h.host->pid());
    EXPECT_EQ(recusasDeToken(sim), recusas);
    EXPECT_EQ(pedidosDeToken(sim) - renovacoes, 2u);
    EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));
    EXPECT_EQ(h.encerra(), 0) << readFile(h.saida);
}

// A host whose signature renews the account ends while the portal holds the grant: it gives up
// at its deadline and ends without C_Finalize (at once, or through exit(), which destroys the
// process's static objects with the module loaded), it is sent SIGTERM, or it calls C_Finalize. The
// grant is sent by a process of its own, which stores the portal's answer whatever the host
// does, so that the next process signs with it, asking nothing and with no refresh refused;
// C_Finalize returns at once.
TEST(NovoLoginTest, AHostThatEndsWhileItsRenewalIsAtThePortalLeavesTheNextProcessTheLogin)
{
    enum class Fim { SaiAposOPrazo, SaiPorExitAposOPrazo, Sigterm, Finaliza };
    const struct {
        const char* nome;
        Fim fim;
        int atrasoMs; // the portal's answer to the grant
    } casos[] = {
        {"exits without C_Finalize after its deadline", Fim::SaiAposOPrazo, 33000},
        {"calls exit() without C_Finalize after its deadline", Fim::SaiPorExitAposOPrazo, 33000},
        {"SIGTERM", Fim::Sigterm, 4000},
        {"C_Finalize", Fim::Finaliza, 4000},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        KmsSim sim(semente);
        KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
        login.preAutoriza("c-bia", "1234");
        GuiStandIn gui(TestStore::installFolder());
        const std::size_t recusas = recusasDeToken(sim), logins = pedidosDeLogin(gui);
        const std::string dir = pastaComDigestInfo("termina-" + std::to_string(int(caso.fim)));
        sim.injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                            "action": "delay", "delayMs": )" + std::to_string(caso.atrasoMs) + R"(, "count": 1})");
        std::smatch m;
        switch (caso.fim) {
        case Fim::SaiAposOPrazo:
        case Fim::SaiPorExitAposOPrazo: {
            std::vector<std::string> argumentos{TOKENMOD_PATH, "--sign-and-exit", "contrato-bia", dir + "/digestinfo.bin"};
            if (caso.fim == Fim::SaiPorExitAposOPrazo)
                argumentos.push_back("exit");
            Processo host(PKCS11_HOST, argumentos, dir + "/host.txt");
            ASSERT_EQ(host.espera(Qor::Test::timeLeft()), 0) << readFile(dir + "/host.txt");
            const std::string saida = readFile(dir + "/host.txt");
            ASSERT_TRUE(std::regex_search(saida, m, std::regex("sign rv=(0x[0-9a-f]+) ms=([0-9]+)\n"))) << saida;
            EXPECT_NE(m[1].str(), "0x0");
            // The host's own deadline, not the portal's.
            EXPECT_LT(std::stol(m[2].str()), caso.atrasoMs) << saida;
            std::cout << "host call ms=" << m[2].str() << std::endl;
            break;
        }
        case Fim::Sigterm: {
            HostQueFica h(std::string("sigterm"), "contrato-bia");
            ASSERT_TRUE(h.pronto) << readFile(h.saida);
            ASSERT_EQ(::write(h.escrita, "sign\n", 5), 5);
            ASSERT_TRUE(pollUntil([&] { return sim.faultsQueued() == 0 || h.host->terminou(); }));
            EXPECT_EQ(h.host->termina(Qor::Test::timeLeft()), 256 + SIGTERM);
            break;
        }
        case Fim::Finaliza: {
            Processo host(PKCS11_HOST,
                          {TOKENMOD_PATH, "--finalize-while-signing", "contrato-bia", dir + "/digestinfo.bin",
                           dir + "/vai", "exit"},
                          dir + "/host.txt");
            ASSERT_TRUE(pollUntil([&] { return sim.faultsQueued() == 0 || host.terminou(); }));
            writeFile(dir + "/vai", "");
            ASSERT_EQ(host.espera(Qor::Test::timeLeft()), 0) << readFile(dir + "/host.txt");
            const std::string saida = readFile(dir + "/host.txt");
            ASSERT_TRUE(std::regex_search(saida, m, std::regex("finalize rv=0x0 sign=0x[0-9a-f]+\n(.|\n)*finalize ms=([0-9]+)\n")))
                << saida;
            // C_Finalize waits only for the calls inside, which stop waiting at once.
            EXPECT_LT(std::stol(m[2].str()), 5000) << saida;
            std::cout << "C_Finalize ms=" << m[2].str() << std::endl;
            break;
        }
        }
        // The renewal's own process stores the portal's answer after the host is gone.
        ASSERT_TRUE(pollUntil([] {
            return KMS::Conf::VudIvaConf::getInstance().tokenUsuario("bia").getRefreshToken() != "refresh-bia";
        }));
        const std::size_t dialogosAntes = gui.requests().size();
        HostQueFica proximo(std::string("depois-") + std::to_string(int(caso.fim)), "contrato-bia");
        ASSERT_TRUE(proximo.pronto) << readFile(proximo.saida);
        EXPECT_EQ(proximo.assina(), CKR_OK) << logDoProcesso(proximo.host->pid());
        EXPECT_EQ(proximo.encerra(), 0) << readFile(proximo.saida);
        EXPECT_EQ(recusasDeToken(sim), recusas);
        EXPECT_EQ(pedidosDeLogin(gui), logins) << ::testing::PrintToString(dialogos(gui));
        EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));
    }
}

// A host that signs and ends through exit() without C_Finalize, as a command-line client does on
// its fatal path, ends with the status it exited with: the module's end runs after the thread's
// own objects of keyhub and the static objects made after the module are destroyed.
TEST(NovoLoginTest, AHostThatSignsAndCallsExitWithoutFinalizeEndsWithItsOwnStatus)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    login.preAutoriza("c-bia", "1234");
    GuiStandIn gui(TestStore::installFolder());
    const std::string dir = pastaComDigestInfo("sai-por-exit");
    Processo host(PKCS11_HOST, {TOKENMOD_PATH, "--sign-and-exit", "contrato-bia", dir + "/digestinfo.bin", "exit"},
                  dir + "/host.txt");
    EXPECT_EQ(host.espera(Qor::Test::timeLeft()), 0) << readFile(dir + "/host.txt");
    EXPECT_NE(readFile(dir + "/host.txt").find("sign rv=0x0 "), std::string::npos) << readFile(dir + "/host.txt");
}

// A host calls exit(3) without C_Finalize while a thread of it signs, waiting for the account's
// renewal that the portal holds: every time, the host ends with its own status, and the
// renewal's own process leaves the next process the login, with no refresh refused.
TEST(NovoLoginTest, AHostThatExitsWhileAThreadSignsDuringARenewalEndsWithItsOwnStatus)
{
    for (int vez = 1; vez <= 3; ++vez) {
        SCOPED_TRACE(vez);
        KmsSim sim(semente);
        KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
        login.preAutoriza("c-bia", "1234");
        GuiStandIn gui(TestStore::installFolder());
        const std::size_t recusas = recusasDeToken(sim), dialogosAntes = gui.requests().size();
        const std::string dir = pastaComDigestInfo("sai-assinando-" + std::to_string(vez));
        sim.injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                            "action": "delay", "delayMs": 5000, "count": 1})");
        Processo host(PKCS11_HOST,
                      {TOKENMOD_PATH, "--end-while-inside", "contrato-bia", dir + "/digestinfo.bin", dir + "/vai", "1",
                       "sign", "exit", "3"},
                      dir + "/host.txt");
        ASSERT_TRUE(pollUntil([&] { return sim.faultsQueued() == 0 || host.terminou(); })) << readFile(dir + "/host.txt");
        writeFile(dir + "/vai", "");
        EXPECT_EQ(host.espera(Qor::Test::timeLeft()), 3) << readFile(dir + "/host.txt");

        ASSERT_TRUE(pollUntil([] {
            return KMS::Conf::VudIvaConf::getInstance().tokenUsuario("bia").getRefreshToken() != "refresh-bia";
        }));
        HostQueFica proximo("depois-do-exit-" + std::to_string(vez), "contrato-bia");
        ASSERT_TRUE(proximo.pronto) << readFile(proximo.saida);
        EXPECT_EQ(proximo.assina(), CKR_OK) << logDoProcesso(proximo.host->pid());
        EXPECT_EQ(proximo.encerra(), 0) << readFile(proximo.saida);
        EXPECT_EQ(recusasDeToken(sim), recusas);
        EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));
    }
}

// The store stays busy (another connection holds its write lock) while a host renews the
// account: the host signs with the portal's answer, the renewal's process keeps the account's
// turn until the store takes it, and another process that renews meanwhile waits for that
// turn and presents the stored answer, never the refresh token the portal spent.
TEST(NovoLoginTest, AStoreBusyDuringARenewalLeavesNoSpentTokenForAnotherProcess)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    login.preAutoriza("c-bia", "1234");
    GuiStandIn gui(TestStore::installFolder());
    const std::size_t dialogosAntes = gui.requests().size(), recusas = recusasDeToken(sim);
    HostQueFica primeiro("ocupado-1", "contrato-bia");
    ASSERT_TRUE(primeiro.pronto) << readFile(primeiro.saida);
    ASSERT_EQ(primeiro.assina(), CKR_OK);
    HostQueFica outro("ocupado-2", "contrato-bia");
    ASSERT_TRUE(outro.pronto) << readFile(outro.saida);
    const std::string gasto = KMS::Conf::VudIvaConf::getInstance().tokenUsuario("bia").getRefreshToken();
    ASSERT_EQ(sim.request("POST", "/_sim/expire-tokens", R"({"username":"bia"})").status, 200);
    {
        Poco::Data::Session bloqueio("sqlite", TestStore::dbFile());
        bloqueio << "BEGIN IMMEDIATE", Poco::Data::Keywords::now;
        EXPECT_EQ(primeiro.assina(), CKR_OK) << logDoProcesso(primeiro.host->pid());
        EXPECT_EQ(KMS::Conf::VudIvaConf::getInstance().tokenUsuario("bia").getRefreshToken(), gasto);
        // The other host's renewal waits for the account's turn.
        ASSERT_EQ(::write(outro.escrita, "sign\n", 5), 5);
        ASSERT_TRUE(pollUntil([&] {
            return logDoProcesso(outro.host->pid()).find("Renovação do token do portal no processo")
                   != std::string::npos;
        }));
        EXPECT_TRUE(respostas(outro.saida).empty());
        bloqueio << "ROLLBACK", Poco::Data::Keywords::now;
    }
    ASSERT_TRUE(pollUntil([&] { return !respostas(outro.saida).empty() || outro.host->terminou(); }));
    EXPECT_EQ(respostas(outro.saida), std::vector<unsigned long>{CKR_OK}) << logDoProcesso(outro.host->pid());
    EXPECT_NE(KMS::Conf::VudIvaConf::getInstance().tokenUsuario("bia").getRefreshToken(), gasto);
    EXPECT_EQ(primeiro.assina(), CKR_OK);
    EXPECT_EQ(primeiro.encerra(), 0) << readFile(primeiro.saida);
    EXPECT_EQ(outro.encerra(), 0) << readFile(outro.saida);
    EXPECT_EQ(recusasDeToken(sim), recusas);
    EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));
}

// The renewal's own process is killed before it sends the grant (waiting for the account's turn),
// while the portal holds the grant, or after the portal answered while the store refuses the
// answer: the host's call ends, and its next signature either signs with no refresh refused or,
// where the portal spent the stored token with no answer kept anywhere, asks the user once;
// nothing waits past its deadline.
TEST(NovoLoginTest, TheRenewalsOwnProcessKilledAtAnyStepLeavesTheHostAWorkingOrACleanLogin)
{
    enum class Passo { AntesDoEnvio, NoPortal, AntesDaGravacao };
    const struct {
        const char* nome;
        Passo passo;
    } casos[] = {
        {"before the send", Passo::AntesDoEnvio},
        {"at the portal", Passo::NoPortal},
        {"before the store write", Passo::AntesDaGravacao},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        KmsSim sim(semente);
        KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
        login.preAutoriza("c-bia", "1234");
        GuiStandIn gui(TestStore::installFolder());
        const std::size_t recusas = recusasDeToken(sim), logins = pedidosDeLogin(gui);
        HostQueFica h(std::string("morta-") + std::to_string(int(caso.passo)), "contrato-bia");
        ASSERT_TRUE(h.pronto) << readFile(h.saida);
        const auto processo = [&] {
            std::smatch m;
            const std::string log = logDoProcesso(h.host->pid());
            return std::regex_search(log, m, std::regex("Renovação do token do portal no processo ([0-9]+)"))
                       ? std::stoi(m[1].str())
                       : 0;
        };
        std::unique_ptr<Platform::NamedLock> vez;
        std::unique_ptr<Poco::Data::Session> bloqueio;
        if (caso.passo == Passo::AntesDoEnvio) {
            vez = Platform::NamedLock::open(KMS::OperacoesWebService::nomeDaVezDeRenovar("bia"));
            vez->lock();
        } else if (caso.passo == Passo::NoPortal) {
            sim.injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                                "action": "delay", "delayMs": 3000, "count": 1})");
        } else {
            bloqueio = std::make_unique<Poco::Data::Session>("sqlite", TestStore::dbFile());
            *bloqueio << "BEGIN IMMEDIATE", Poco::Data::Keywords::now;
        }
        ASSERT_EQ(::write(h.escrita, "sign\n", 5), 5);
        int pid = 0;
        ASSERT_TRUE(pollUntil([&] { return (pid = processo()) != 0 || h.host->terminou(); }));
        if (caso.passo == Passo::NoPortal) {
            ASSERT_TRUE(pollUntil([&] { return sim.faultsQueued() == 0; }));
        }
        if (caso.passo == Passo::AntesDaGravacao) {
            ASSERT_TRUE(pollUntil([&] { return !respostas(h.saida).empty(); }));
        }
        ASSERT_GT(pid, 0);
        // It runs the renewal: its turn, then the grant.
        ASSERT_TRUE(pollUntil([&] { return logDoProcesso(pid).find("processo_proprio=1") != std::string::npos; }));
        ::kill(pid, SIGKILL);
        if (vez)
            vez->unlock();
        if (bloqueio)
            *bloqueio << "ROLLBACK", Poco::Data::Keywords::now;
        ASSERT_TRUE(pollUntil([&] { return !respostas(h.saida).empty() || h.host->terminou(); }));
        std::cout << caso.nome << ": first " << ::testing::PrintToString(respostas(h.saida)) << std::endl;
        ASSERT_EQ(sim.request("POST", "/_sim/expire-tokens", R"({"username":"bia"})").status, 200);
        const unsigned long depois = h.assina();
        std::cout << caso.nome << ": next 0x" << std::hex << depois << std::dec << ", refused "
                  << recusasDeToken(sim) - recusas << ", logins asked " << pedidosDeLogin(gui) - logins << std::endl;
        if (caso.passo == Passo::NoPortal) {
            // The portal spent the stored token and its answer went with the killed process:
            // either nothing was spent, or the user is asked once.
            EXPECT_TRUE(depois == CKR_OK ? pedidosDeLogin(gui) == logins : pedidosDeLogin(gui) == logins + 1);
        } else {
            EXPECT_EQ(depois, CKR_OK) << logDoProcesso(h.host->pid());
            EXPECT_EQ(recusasDeToken(sim), recusas);
            EXPECT_EQ(pedidosDeLogin(gui), logins);
        }
        EXPECT_EQ(h.encerra(), 0) << readFile(h.saida);
    }
}

// The renewal's own process, seen while the portal holds its grant: the program installed beside
// the manager, with the account's name alone on its command line, no token in its environment and
// none of the host's variables but those it reads, no descriptor of the host's but the sockets of
// its starter's token and of its word, in a session of its own, and no window toolkit mapped.
TEST(NovoLoginTest, TheRenewalsOwnProcessIsTheSmallProgramBesideTheManagerAndHoldsNothingOfTheHosts)
{
    namespace fs = std::filesystem;
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    login.preAutoriza("c-bia", "1234");
    GuiStandIn gui(TestStore::installFolder());
    const std::string guardado = KMS::Conf::VudIvaConf::getInstance().tokenUsuario("bia").getRefreshToken();
    std::optional<ScopedEnv> marcaDoHost(std::in_place, "KEYHUB_TESTE_MARCA", "so-do-host");
    HostQueFica h("proprio", "contrato-bia");
    marcaDoHost.reset();
    ASSERT_TRUE(h.pronto) << readFile(h.saida);
    sim.injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                        "action": "delay", "delayMs": 3000, "count": 1})");
    ASSERT_EQ(::write(h.escrita, "sign\n", 5), 5);
    int pid = 0;
    ASSERT_TRUE(pollUntil([&] {
        std::smatch m;
        const std::string log = logDoProcesso(h.host->pid());
        if (std::regex_search(log, m, std::regex("Renovação do token do portal no processo ([0-9]+)")))
            pid = std::stoi(m[1].str());
        return pid != 0 || h.host->terminou();
    }));
    ASSERT_GT(pid, 0) << logDoProcesso(h.host->pid());
    ASSERT_TRUE(pollUntil([&] { return sim.faultsQueued() == 0; }));
    const std::string proc = "/proc/" + std::to_string(pid);

    EXPECT_EQ(fs::canonical(proc + "/exe"), fs::canonical(gui.renewalProgram()));
    EXPECT_EQ(readFile(proc + "/cmdline"), gui.renewalProgram() + std::string(1, '\0') + "bia" + std::string(1, '\0'));
    const std::string ambiente = readFile(proc + "/environ");
    EXPECT_FALSE(ambiente.empty());
    for (const std::string& segredo : {guardado, std::string("tok-bia")})
        EXPECT_EQ(ambiente.find(segredo), std::string::npos) << segredo;
    const std::vector<std::string> lidas = KMS::OperacoesWebService::ambienteDaRenovacao();
    std::istringstream variaveis(ambiente);
    for (std::string variavel; std::getline(variaveis, variavel, '\0');)
        EXPECT_NE(std::find(lidas.begin(), lidas.end(), variavel.substr(0, variavel.find('='))), lidas.end())
            << variavel;
    EXPECT_EQ(ambiente.find("so-do-host"), std::string::npos);
    EXPECT_NE(ambiente.find("HOME=" + TestEnvironment::current().home()), std::string::npos);
    EXPECT_EQ(readFile(proc + "/maps").find("libgtk"), std::string::npos);
    // Standard input, read whole at its start, and standard error lead nowhere; one local socket,
    // its word's (beside the connection to the portal); no pipe, and no descriptor is one the host
    // holds (its commands, its output).
    EXPECT_EQ(fs::read_symlink(proc + "/fd/0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(proc + "/fd/2"), "/dev/null");
    std::string locais;
    {
        std::istringstream tabela(readFile("/proc/net/unix"));
        for (std::string linha; std::getline(tabela, linha);) {
            std::istringstream campos(linha);
            std::string campo, inode;
            for (int i = 0; i < 6 && campos >> campo; ++i) {
            }
            if (campos >> inode)
                locais += "socket:[" + inode + "]\n";
        }
    }
    std::string descritores;
    int pipes = 0, sockets = 0;
    for (const auto& fd : fs::directory_iterator(proc + "/fd")) {
        std::error_code e;
        const fs::path alvo = fs::read_symlink(fd.path(), e);
        descritores += fd.path().filename().string() + " -> " + alvo.string() + "\n";
        pipes += alvo.string().rfind("pipe:", 0) == 0;
        sockets += alvo.string().rfind("socket:", 0) == 0 && locais.find(alvo.string() + "\n") != std::string::npos;
        EXPECT_NE(alvo, fs::path(h.comandos)) << fd.path();
        EXPECT_NE(alvo, fs::path(h.saida)) << fd.path();
    }
    EXPECT_EQ(pipes, 0) << descritores;
    EXPECT_EQ(sockets, 1) << descritores;
    // Its session is not the host's, nor is the host its parent: the host's end reaches nothing of it.
    const auto campos = [](const std::string& stat) {
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string estado;
        long pai = 0, grupo = 0, sessao = 0;
        in >> estado >> pai >> grupo >> sessao;
        return std::make_pair(pai, sessao);
    };
    const auto [paiDaRenovacao, sessaoDaRenovacao] = campos(readFile(proc + "/stat"));
    const auto doHost = campos(readFile("/proc/" + std::to_string(h.host->pid()) + "/stat"));
    EXPECT_NE(paiDaRenovacao, h.host->pid());
    EXPECT_NE(sessaoDaRenovacao, doHost.second);

    ASSERT_TRUE(pollUntil([&] { return !respostas(h.saida).empty() || h.host->terminou(); }));
    EXPECT_EQ(respostas(h.saida), std::vector<unsigned long>{CKR_OK}) << logDoProcesso(h.host->pid());
    EXPECT_EQ(h.encerra(), 0) << readFile(h.saida);
}

// Two hosts and the manager (the test itself) renew the account at the same moment while the
// portal is slow: each grant waits for the one before it, in whichever process, and presents
// what that one stored; everyone signs or gets a login, no refresh is refused and nobody is asked.
TEST(NovoLoginTest, TwoHostsAndTheManagerRenewingTheAccountAtOnceTakeTurns)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    login.preAutoriza("c-bia", "1234");
    GuiStandIn gui(TestStore::installFolder());
    const std::size_t recusas = recusasDeToken(sim), logins = pedidosDeLogin(gui);
    HostQueFica um("vez-1", "contrato-bia"), outro("vez-2", "contrato-bia");
    ASSERT_TRUE(um.pronto && outro.pronto) << readFile(um.saida) << readFile(outro.saida);
    sim.injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                        "action": "delay", "delayMs": 1500, "count": 1})");
    ASSERT_EQ(::write(um.escrita, "sign\n", 5), 5);
    ASSERT_EQ(::write(outro.escrita, "sign\n", 5), 5);
    ASSERT_TRUE(pollUntil([&] { return sim.faultsQueued() == 0; }));
    KMS::OperacoesWebService::invalidarTokenCache("bia");
    EXPECT_EQ(desfecho([] { KMS::OperacoesWebService::tokenUsuario("bia", nullptr); }), "ok");
    ASSERT_TRUE(pollUntil([&] {
        return (!respostas(um.saida).empty() || um.host->terminou())
               && (!respostas(outro.saida).empty() || outro.host->terminou());
    }));
    EXPECT_EQ(respostas(um.saida), std::vector<unsigned long>{CKR_OK}) << logDoProcesso(um.host->pid());
    EXPECT_EQ(respostas(outro.saida), std::vector<unsigned long>{CKR_OK}) << logDoProcesso(outro.host->pid());
    EXPECT_EQ(recusasDeToken(sim), recusas);
    EXPECT_EQ(pedidosDeLogin(gui), logins);
    EXPECT_EQ(um.encerra(), 0) << readFile(um.saida);
    EXPECT_EQ(outro.encerra(), 0) << readFile(outro.saida);
}

// Hosts of one user start a signature every 2 s while the portal holds the first renewal past
// all their deadlines: each C_Sign ends within its own deadline, the wait for the signature
// ahead of it included, with the slow service's answer (CKR_FUNCTION_FAILED, where a connection
// fault is CKR_DEVICE_ERROR; no window); the
// renewals then take turns and the next process signs with no refresh refused.
TEST(NovoLoginTest, HostsSigningAtOnceWhileThePortalHoldsTheRenewalEachEndByTheirOwnDeadline)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    login.preAutoriza("c-bia", "1234");
    GuiStandIn gui(TestStore::installFolder());
    const std::size_t recusas = recusasDeToken(sim), dialogosAntes = gui.requests().size();
    const std::string antes = refreshGuardado("bia");
    const std::string dir = pastaComDigestInfo("quatro-hosts");
    seguraAProximaRenovacao(sim, 45000);
    std::vector<std::unique_ptr<Processo>> hosts;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::seconds(2));
        hosts.push_back(std::make_unique<Processo>(
            PKCS11_HOST,
            std::vector<std::string>{TOKENMOD_PATH, "--sign-and-exit", "contrato-bia", dir + "/digestinfo.bin"},
            dir + "/host-" + std::to_string(i) + ".txt"));
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string saida = dir + "/host-" + std::to_string(i) + ".txt";
        ASSERT_EQ(hosts[i]->espera(Qor::Test::timeLeft()), 0) << readFile(saida);
        std::smatch m;
        const std::string texto = readFile(saida);
        ASSERT_TRUE(std::regex_search(texto, m, std::regex("sign rv=(0x[0-9a-f]+) ms=([0-9]+)\n"))) << texto;
        std::cout << "host " << i << ": " << m[1].str() << " in " << m[2].str() << " ms" << std::endl;
        EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), CKR_FUNCTION_FAILED) << logDoProcesso(hosts[i]->pid());
        EXPECT_LT(std::stol(m[2].str()), 40000);
    }
    // The portal's answer is stored once it comes.
    ASSERT_TRUE(pollUntil([&] { return refreshGuardado("bia") != antes; }));
    HostQueFica proximo("quatro-hosts-depois", "contrato-bia");
    ASSERT_TRUE(proximo.pronto) << readFile(proximo.saida);
    EXPECT_EQ(proximo.assina(), CKR_OK) << logDoProcesso(proximo.host->pid());
    EXPECT_EQ(proximo.encerra(), 0) << readFile(proximo.saida);
    EXPECT_EQ(recusasDeToken(sim), recusas);
    EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));
}

// One account's renewal is held at the portal while another account of the user renews (here in
// this process, as the manager does): the other's grant goes at once and is stored while the
// first is still at the portal; then the first account's host signs again.
TEST(NovoLoginTest, OneAccountsRenewalAtThePortalHoldsNoRenewalOfAnotherAccount)
{
    KmsSim sim(duasContas);
    KmsSimLogin bia(sim, "bia", "tok-bia", "refresh-bia");
    bia.preAutoriza("c-bia", "1234");
    KmsSimLogin caio(sim, "caio", "tok-caio", "refresh-caio");
    caio.preAutoriza("c-caio", "4321");
    GuiStandIn gui(TestStore::installFolder());
    const std::size_t recusas = recusasDeToken(sim), dialogosAntes = gui.requests().size();
    const std::string biaAntes = refreshGuardado("bia"), caioAntes = refreshGuardado("caio");
    HostQueFica h("duas-contas", "contrato-bia");
    ASSERT_TRUE(h.pronto) << readFile(h.saida);
    seguraAProximaRenovacao(sim, 40000);
    ASSERT_EQ(::write(h.escrita, "sign\n", 5), 5);
    // The portal holds bia's grant.
    ASSERT_TRUE(pollUntil([&] { return sim.faultsQueued() == 0; }));
    KMS::OperacoesWebService::invalidarTokenCache("caio");
    EXPECT_EQ(desfecho([] { KMS::OperacoesWebService::tokenUsuario("caio", nullptr); }), "ok");
    EXPECT_NE(refreshGuardado("caio"), caioAntes);
    EXPECT_EQ(refreshGuardado("bia"), biaAntes);
    ASSERT_TRUE(pollUntil([&] { return !respostas(h.saida).empty() || h.host->terminou(); }));
    ASSERT_TRUE(pollUntil([&] { return refreshGuardado("bia") != biaAntes; }));
    EXPECT_EQ(h.assina(), CKR_OK) << logDoProcesso(h.host->pid());
    EXPECT_EQ(h.encerra(), 0) << readFile(h.saida);
    EXPECT_EQ(recusasDeToken(sim), recusas);
    EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));
}

// Another connection holds the store's write lock for longer than the renewal's own limit while a
// host renews and exits at once: the renewal's own process keeps the portal's answer and stores
// it once the store takes it, so that the next process signs with no refresh refused and no prompt.
TEST(NovoLoginTest, AnAnswerTheStoreRefusesPastTheRenewalsLimitIsStoredOnceItIsTaken)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    login.preAutoriza("c-bia", "1234");
    GuiStandIn gui(TestStore::installFolder());
    const std::size_t recusas = recusasDeToken(sim), logins = pedidosDeLogin(gui), dialogosAntes = gui.requests().size();
    const std::string gasto = refreshGuardado("bia");
    const std::string dir = pastaComDigestInfo("ocupado-alem");
    {
        Poco::Data::Session bloqueio("sqlite", TestStore::dbFile());
        bloqueio << "BEGIN IMMEDIATE", Poco::Data::Keywords::now;
        Processo host(PKCS11_HOST, {TOKENMOD_PATH, "--sign-and-exit", "contrato-bia", dir + "/digestinfo.bin"},
                      dir + "/host.txt");
        ASSERT_EQ(host.espera(Qor::Test::timeLeft()), 0) << readFile(dir + "/host.txt");
        EXPECT_NE(readFile(dir + "/host.txt").find("sign rv=0x0 "), std::string::npos)
            << readFile(dir + "/host.txt") << logDoProcesso(host.pid());
        // The store refuses the answer past the renewal's limit (the scenario's length, not a
        // wait for a state).
        std::this_thread::sleep_for(KMS::OperacoesWebService::limiteDaRenovacao() + std::chrono::seconds(5));
        EXPECT_EQ(refreshGuardado("bia"), gasto);
        bloqueio << "ROLLBACK", Poco::Data::Keywords::now;
    }
    ASSERT_TRUE(pollUntil([&] { return refreshGuardado("bia") != gasto; }));
    HostQueFica proximo("ocupado-alem-depois", "contrato-bia");
    ASSERT_TRUE(proximo.pronto) << readFile(proximo.saida);
    EXPECT_EQ(proximo.assina(), CKR_OK) << logDoProcesso(proximo.host->pid());
    EXPECT_EQ(proximo.encerra(), 0) << readFile(proximo.saida);
    EXPECT_EQ(recusasDeToken(sim), recusas);
    EXPECT_EQ(pedidosDeLogin(gui), logins);
    EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));
}

// A renewal's own process that would say nothing past the bound of its word (here: it waits for
// the account's turn, held elsewhere, for its own limit, far beyond this process's shortened one)
// ends itself at that bound, which its starter gave it, and the account renews again.
TEST(NovoLoginTest, ARenewalProcessSilentPastItsBoundIsEnded)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    GuiStandIn gui(TestStore::installFolder());
    const std::size_t recusas = recusasDeToken(sim), dialogosAntes = gui.requests().size();
    // A login an earlier test left kept in this process is written or dropped first: such a
    // login is written with the turn, before any renewal's own process starts.
    ASSERT_TRUE(KMS::OperacoesWebService::aguardaRenovacoes(KMS::OperacoesWebService::limiteDaRenovacao()));
    auto vez = Platform::NamedLock::open(KMS::OperacoesWebService::nomeDaVezDeRenovar("bia"));
    vez->lock();
    auto& conf = KMS::Conf::VudIvaConf::getInstance();
    const unsigned prazoAntes = conf.getWSTimeout();
    const auto esperaAntes = KMS::OperacoesWebService::esperaPelaRenovacao();
    conf.setWSTimeout(1);
    conf.getPortalWs(true);
    KMS::OperacoesWebService::defineEsperaPelaRenovacao(std::chrono::seconds(1));
    KMS::OperacoesWebService::defineLimiteDaRenovacao(std::chrono::seconds(2));
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::OperacoesWebService::tokenUsuario"));
    KMS::OperacoesWebService::invalidarTokenCache("bia");
    EXPECT_EQ(desfecho([] { KMS::OperacoesWebService::tokenUsuario("bia", nullptr); }),
              "Qor::Portal::ExcecaoPortalDemorado");
    // The grant's thread ends once it ended the silent process.
    const bool terminadas = KMS::OperacoesWebService::aguardaRenovacoes(std::chrono::seconds(60));
    KMS::OperacoesWebService::defineLimiteDaRenovacao(std::nullopt);
    KMS::OperacoesWebService::defineEsperaPelaRenovacao(esperaAntes);
    conf.setWSTimeout(prazoAntes);
    conf.getPortalWs(true);
    vez->unlock();
    log->detach();
    EXPECT_TRUE(terminadas);
    int pid = 0;
    const std::vector<std::string> linhas = log->lines();
    for (const std::string& linha : linhas) {
        std::smatch m;
        if (std::regex_search(linha, m, std::regex("Renovação do token do portal no processo ([0-9]+)")))
            pid = std::stoi(m[1].str());
    }
    ASSERT_GT(pid, 0) << ::testing::PrintToString(linhas);
    EXPECT_TRUE(pollUntil([&] { return Platform::ProcessTable::system()->find(pid).pid == 0; }));
    EXPECT_NE(std::find_if(linhas.begin(), linhas.end(),
                           [](const std::string& l) { return l.find("terminou sem o desfecho") != std::string::npos; }),
              linhas.end())
        << ::testing::PrintToString(linhas);

    EXPECT_EQ(desfecho([] { KMS::OperacoesWebService::tokenUsuario("bia", nullptr); }), "ok");
    EXPECT_EQ(recusasDeToken(sim), recusas);
    EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));
}

// The renewal's own process gets the account's turn near the end of its wait for it, and then
// the store keeps its read waiting: what is left of the bound its starter waits for could not hold
// the grant at a slow portal, cut off there it would spend the refresh token for nobody. It sends
// nothing; the next process signs with the login as it was, no refresh refused and no prompt.
TEST(NovoLoginTest, ARenewalWhoseTurnAndStoreReadCameLateSendsNoGrant)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    login.preAutoriza("c-bia", "1234");
    GuiStandIn gui(TestStore::installFolder());
    const std::size_t recusas = recusasDeToken(sim), logins = pedidosDeLogin(gui), dialogosAntes = gui.requests().size();
    const std::string antes = refreshGuardado("bia");
    const std::string dir = pastaComDigestInfo("vez-tardia");
    auto vez = Platform::NamedLock::open(KMS::OperacoesWebService::nomeDaVezDeRenovar("bia"));
    vez->lock();
    const auto inicio = std::chrono::steady_clock::now();
    Processo host(PKCS11_HOST, {TOKENMOD_PATH, "--sign-and-exit", "contrato-bia", dir + "/digestinfo.bin"},
                  dir + "/host.txt");
    int renovador = 0;
    ASSERT_TRUE(pollUntil([&] {
        std::smatch m;
        const std::string log = logDoProcesso(host.pid());
        if (!std::regex_search(log, m, std::regex("Renovação do token do portal no processo ([0-9]+)")))
            return false;
        renovador = std::stoi(m[1].str());
        return true;
    })) << readFile(dir + "/host.txt");
    // The turn is held for nearly the process's whole wait for it, then the store keeps its read
    // waiting (the scenario's lengths, not waits for a state); a grant sent would be held at the
    // portal past that process's bound.
    std::this_thread::sleep_until(inicio + KMS::OperacoesWebService::limiteDaRenovacao() - std::chrono::seconds(3));
    seguraAProximaRenovacao(
        sim, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  KMS::OperacoesWebService::limiteDaRenovacao())
                                  .count()));
    {
        Poco::Data::Session bloqueio("sqlite", TestStore::dbFile());
        bloqueio << "BEGIN EXCLUSIVE", Poco::Data::Keywords::now;
        // Still waiting for the turn, which it gets now.
        ASSERT_NE(Platform::ProcessTable::system()->find(renovador).pid, 0);
        vez->unlock();
        std::this_thread::sleep_for(std::chrono::seconds(15));
        bloqueio << "ROLLBACK", Poco::Data::Keywords::now;
    }
    ASSERT_TRUE(pollUntil([&] { return Platform::ProcessTable::system()->find(renovador).pid == 0; }));
    EXPECT_EQ(sim.faultsQueued(), 1u) << logDoProcesso(renovador);
    sim.clearFaults();
    ASSERT_EQ(host.espera(Qor::Test::timeLeft()), 0) << readFile(dir + "/host.txt");
    EXPECT_EQ(refreshGuardado("bia"), antes);
    HostQueFica proximo("vez-tardia-depois", "contrato-bia");
    ASSERT_TRUE(proximo.pronto) << readFile(proximo.saida);
    EXPECT_EQ(proximo.assina(), CKR_OK) << logDoProcesso(proximo.host->pid());
    EXPECT_EQ(proximo.encerra(), 0) << readFile(proximo.saida);
    EXPECT_EQ(recusasDeToken(sim), recusas);
    EXPECT_EQ(pedidosDeLogin(gui), logins);
    EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));
}

// The renewal's own process is killed after it told the host the portal's answer, while the store
// refuses it, and the host calls C_Finalize with the store still busy: the host hands its copy to
// a process that outlives it, which stores it once the store takes it; the next process signs
// with no refresh refused and no prompt.
TEST(NovoLoginTest, AHostThatEndsWithAnAnswerTheStoreRefusedHandsItOn)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    login.preAutoriza("c-bia", "1234");
    GuiStandIn gui(TestStore::installFolder());
    const std::size_t recusas = recusasDeToken(sim), logins = pedidosDeLogin(gui), dialogosAntes = gui.requests().size();
    const std::string gasto = refreshGuardado("bia");
    HostQueFica h("entrega", "contrato-bia");
    ASSERT_TRUE(h.pronto) << readFile(h.saida);
    {
        Poco::Data::Session bloqueio("sqlite", TestStore::dbFile());
        bloqueio << "BEGIN IMMEDIATE", Poco::Data::Keywords::now;
        EXPECT_EQ(h.assina(), CKR_OK) << logDoProcesso(h.host->pid());
        std::smatch m;
        const std::string log = logDoProcesso(h.host->pid());
        ASSERT_TRUE(std::regex_search(log, m, std::regex("Renovação do token do portal no processo ([0-9]+)"))) << log;
        const int renovador = std::stoi(m[1].str());
        ::kill(renovador, SIGKILL);
        ASSERT_TRUE(pollUntil([&] { return Platform::ProcessTable::system()->find(renovador).pid == 0; }));
        EXPECT_EQ(h.encerra(), 0) << readFile(h.saida);
        EXPECT_NE(logDoProcesso(h.host->pid()).find("Token do portal não gravado entregue ao processo"), std::string::npos)
            << logDoProcesso(h.host->pid());
        EXPECT_EQ(refreshGuardado("bia"), gasto);
        bloqueio << "ROLLBACK", Poco::Data::Keywords::now;
    }
    ASSERT_TRUE(pollUntil([&] { return refreshGuardado("bia") != gasto; }));
    HostQueFica proximo("entrega-depois", "contrato-bia");
    ASSERT_TRUE(proximo.pronto) << readFile(proximo.saida);
    EXPECT_EQ(proximo.assina(), CKR_OK) << logDoProcesso(proximo.host->pid());
    EXPECT_EQ(proximo.encerra(), 0) << readFile(proximo.saida);
    EXPECT_EQ(recusasDeToken(sim), recusas);
    EXPECT_EQ(pedidosDeLogin(gui), logins);
    EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));
}


// The renewal's own process ends itself at the bound its starter waits for its word until, on
// the starter's clock, told on its input: a bound too near for a grant's whole limit sends no
// grant (the portal would spend the refresh token for a process ended meanwhile) and answers the
// slow service, however late the process started.
TEST(NovoLoginTest, TheRenewalsOwnProcessKeepsToTheBoundItsStarterGave)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    GuiStandIn gui(TestStore::installFolder());
    const std::size_t pedidos = pedidosDeToken(sim);
    const std::string antes = refreshGuardado("bia");
    const auto ate = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto renovador = Platform::ProcessRunner::system()->startDetachedAnswering(
        gui.renewalProgram(), {"bia"}, KMS::OperacoesWebService::ambienteDaRenovacao(),
        "prazo " + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(ate.time_since_epoch()).count())
            + "\n");
    std::vector<std::string> palavras;
    std::string linha;
    while (renovador->readLine(linha, timeLeft()) == Platform::DetachedOutput::Read::Line)
        palavras.push_back(linha.substr(0, linha.find('\t')));
    EXPECT_EQ(palavras, (std::vector<std::string>{"inicio", "falha Qor::Portal::ExcecaoPortalDemorado"}));
    EXPECT_EQ(pedidosDeToken(sim), pedidos);
    EXPECT_EQ(refreshGuardado("bia"), antes);
}

} // namespace Qor::Test
