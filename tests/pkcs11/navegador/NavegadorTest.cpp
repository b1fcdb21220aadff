// The module in the browser most users would load it into: headless Firefox ESR, offline, on
// loopback, authenticates to a TLS server with a client certificate whose key lives in kms-sim.
//
// The browser loads the module into a process full of its own libraries (its own SQLite and
// allocator among them): the run ends cleanly, with no crash report.
//
// With "Select Automatically" the browser presents the first certificate, in the module's slot
// order, that the server accepts, and signs once: when that signature fails it drops the
// connection and stays on its error page (where --screenshot never finishes) instead of trying
// the next key. A store whose first key cannot sign therefore fails the page at once; waiting
// for the page's picture then only waits out the limit.
//
// A browser starts in minutes on a starved machine: what must come is waited for within the
// run's own limit, never a fixed window.

#include "FirefoxDeTeste.h"
#include "GuiStandIn.h"
#include "JanelaX.h"
#include "KmsSim.h"
#include "KmsSimLogin.h"
#include "Poll.h"
#include "SigningFixture.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Platform/NamedLock.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace Qor::Test;
using namespace std::chrono_literals;

namespace {

const char* const semente = R"({
  "accounts": [{"username": "bruno", "accessToken": "tok-bruno", "refreshToken": "refresh-bruno",
    "compartments": [
      {"uuid": "c-web", "identificador": "web", "tipo": "PIN", "pin": "2468",
       "titular": {"nome": "Bruno", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k-web", "identificador": "navegador",
                 "subject": {"C": "BR", "O": "Empresa", "CN": "Bruno Navegador"}}]},
      {"uuid": "c-pin", "identificador": "pin", "tipo": "PIN", "pin": "1357",
       "titular": {"nome": "Bruno", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k-pin", "identificador": "com-pin",
                 "subject": {"C": "BR", "O": "Empresa", "CN": "Bruno Com PIN"}}]}]}]})";

// An account of a service that has since stopped: its key stays in the store.
const char* const sementeAntiga = R"({
  "accounts": [{"username": "carla", "accessToken": "tok-carla", "refreshToken": "refresh-carla",
    "compartments": [
      {"uuid": "c-antigo", "identificador": "antigo", "tipo": "PIN", "pin": "1111",
       "titular": {"nome": "Carla", "cpfCnpj": "00000000272"},
       "keys": [{"uuid": "k-antiga", "identificador": "antiga",
                 "subject": {"C": "BR", "O": "Empresa", "CN": "Carla Antiga"}}]}]}]})";

class NavegadorTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Besides the pre-authorised key, the store holds what a user's store holds: a key that
        // needs its PIN, and the key of an account of a service that has since stopped (its
        // refresh token is unknown to the service the store names now). The store keeps the
        // order of the logins: the pre-authorised key comes first.
        sim = new KmsSim(semente);
        login = new KmsSimLogin(*sim, "bruno", "tok-bruno", "refresh-bruno");
        login->preAutoriza("c-web", "2468");
        {
            KmsSim antigo(sementeAntiga);
            KmsSimLogin(antigo, "carla", "tok-carla", "refresh-carla");
        }
        apontaServico(sim->url());
        dir = TestEnvironment::current().tmp() + "/navegador";
        // The server's own PKI, trusted in the profile; the client CAs are the service's.
        servidorTls = new ServidorTls(dir, readFile(sim->issuingCaFile()) + readFile(sim->caFile()));
    }
    // Points the store (and the CA bundle that checks the service) at the address.
    static void apontaServico(const std::string& url)
    {
        writeFile(Qor::KMS::Conf::InstallConf::configPath() + "/cacerts.pem", readFile(sim->caFile()));
        auto& conf = Qor::KMS::Conf::VudIvaConf::getInstance(false);
        conf.setUrlWs(url);
        conf.setUrlPortal(url);
        conf.getKmsService(true);
        conf.getPortalWs(true);
    }

    // Leaves enabled only the keys given, in the store's order: the browser sees only those.
    static void soAsChaves(const std::set<std::string>& chaves)
    {
        for (const char* chave : {"k-web", "k-pin", "k-antiga"})
            Qor::KMS::Conf::VudIvaConf::getInstance(false).setChaveAtiva(chave, chaves.count(chave) != 0);
    }

    void TearDown() override
    {
        soAsChaves({"k-web", "k-pin", "k-antiga"});
        apontaServico(sim->url());
    }

    static void TearDownTestSuite()
    {
        delete servidorTls;
        delete login;
        delete sim;
    }

    std::string perfil(const std::string& nome) { return servidorTls->perfil(nome, TOKENMOD_PATH); }

    std::unique_ptr<Processo> servidor(const std::string& versao, int& porta, const std::string& log)
    {
        return servidorTls->inicia(versao, porta, log);
    }

    // Firefox on the profile, loading the server's page into a screenshot.
    std::unique_ptr<Processo> firefox(const std::string& perfil, int porta, const std::string& nome)
    {
        return Qor::Test::firefox(perfil,
                                  {"--screenshot", dir + "/" + nome + ".png",
                                   "https://127.0.0.1:" + std::to_string(porta) + "/"},
                                  dir + "/firefox-" + nome + ".log");
    }

    static KmsSim* sim;
    static KmsSimLogin* login;
    static std::string dir;
    static ServidorTls* servidorTls;
};

KmsSim* NavegadorTest::sim = nullptr;
KmsSimLogin* NavegadorTest::login = nullptr;
std::string NavegadorTest::dir;
ServidorTls* NavegadorTest::servidorTls = nullptr;

} // namespace

// The store holds keys that cannot sign now besides the pre-authorised one, which comes first.
TEST_F(NavegadorTest, FirefoxAuthenticatesWithTheRemoteKeyOverTls12)
{
    const std::string p = perfil("perfil-tls12");
    int porta = 0;
    const std::string logServidor = dir + "/servidor-tls12.log";
    auto srv = servidor("-tls1_2", porta, logServidor);
    ASSERT_NE(porta, 0) << readFile(logServidor);
    const int antes = KmsSimLogin::assinaturasNoServico(*sim);

    const auto inicio = std::chrono::steady_clock::now();
    auto navegador = firefox(p, porta, "tls12");
    // The page behind the client authentication loaded and drawn; a failed signature means the
    // browser is on its error page and will draw nothing.
    const bool desenhou = esperaArquivo(dir + "/tls12.png", *navegador, timeLeft(), [&] {
        return logDoProcesso(navegador->pid()).find("[Error] Qor::KMS::PKCS11::KmsPkcs11Session::sign") !=
               std::string::npos;
    });
    const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    std::printf("firefox run (TLS 1.2 client authentication): %.1f s to the drawn page\n", segundos);
    // With its picture taken the browser shuts down by itself, finalising and unloading the
    // module on its way out. Without it, it waits on its error page and is ended here.
    const int codigo = desenhou ? navegador->espera(timeLeft()) : navegador->termina(30s);
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    std::printf("firefox run (TLS 1.2 client authentication): %.1f s to its exit\n", total);

    EXPECT_TRUE(desenhou) << readFile(dir + "/firefox-tls12.log") << logDoProcesso(navegador->pid());
    EXPECT_EQ(codigo, 0) << readFile(dir + "/firefox-tls12.log");
    // The server verified the certificate of the remote key, and kms-sim made the signature.
    EXPECT_NE(esperaNoArquivo(logServidor, std::regex("depth=0 .*CN = Bruno Navegador"), timeLeft()), "")
        << readFile(logServidor);
    EXPECT_GT(KmsSimLogin::assinaturasNoServico(*sim), antes);
    EXPECT_TRUE(semRelatorioDeQueda(p));
}

// The service signs PKCS#1 v1.5 only; TLS 1.3 needs RSA-PSS. The browser must fail the
// handshake cleanly: no signature, no hang inside the module, no crash.
TEST_F(NavegadorTest, ATls13OnlyServerIsRefusedCleanly)
{
    const std::string p = perfil("perfil-tls13");
    int porta = 0;
    const std::string logServidor = dir + "/servidor-tls13.log";
    auto srv = servidor("-tls1_3", porta, logServidor);
    ASSERT_NE(porta, 0) << readFile(logServidor);
    const int antes = KmsSimLogin::assinaturasNoServico(*sim);

    auto navegador = firefox(p, porta, "tls13");
    // The server sees the handshake end without a certificate.
    EXPECT_NE(esperaNoArquivo(logServidor, std::regex("peer did not return a certificate|certificate required|alert"),
                              timeLeft()),
              "")
        << readFile(logServidor);
    // On its error page --screenshot never finishes: the browser, still alive, is ended by its
    // own id, and ends by that signal (a crash would end it by another).
    const int codigo = navegador->termina(30s);

    EXPECT_EQ(codigo, 256 + SIGTERM) << readFile(dir + "/firefox-tls13.log");
    EXPECT_EQ(KmsSimLogin::assinaturasNoServico(*sim), antes);
    EXPECT_TRUE(semRelatorioDeQueda(p));
}

// The browser presents the first certificate the server accepts, signs once with its key and,
// when that fails, drops the connection and shows its error page without trying another key.
// A key that cannot sign now (no dialog program to ask for its PIN, an account the service no
// longer knows, a service that refuses connections, a dialog the user cancels) must fail that
// signature with the reason in the module's log: nothing of ours keeps the browser waiting. The
// time it took is printed; a wait that never ends fails at the run's limit.
TEST_F(NavegadorTest, AKeyThatCannotSignFailsItsSignatureAtOnce)
{
    struct Caso {
        const char* nome;
        std::set<std::string> chaves; // enabled; the first in the store's order is presented
        bool servicoRecusa;           // the service address refuses connections
        bool dialogoCancela;          // the dialog program answers that the user cancelled
        const char* resposta;         // the module's log line of the failed signature
    };
    const Caso casos[] = {
        {"pin-sem-dialogo", {"k-pin", "k-antiga"}, false, false,
         "\\[Error\\] Qor::KMS::PKCS11::KmsPkcs11Session::sign[^\n]*keydesk[^\n]*"},
        {"pin-cancelado", {"k-pin", "k-antiga"}, false, true, "Operação cancelada pelo usuário"},
        {"conta-antiga", {"k-antiga"}, false, false,
         "\\[Error\\] Qor::KMS::PKCS11::KmsPkcs11Session::sign[^\n]*"},
        {"servico-fora", {"k-web", "k-pin", "k-antiga"}, true, false,
         "Connection refused[\\s\\S]*\\[Error\\] Qor::KMS::PKCS11::KmsPkcs11Session::sign[^\n]*"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        soAsChaves(caso.chaves);
        if (caso.servicoRecusa) {
            Poco::Net::ServerSocket livre(Poco::Net::SocketAddress("127.0.0.1", 0));
            const std::string url = "https://127.0.0.1:" + std::to_string(livre.address().port());
            livre.close();
            apontaServico(url);
        }
        // The installation's dialog program, for the browser's module to find.
        std::unique_ptr<GuiStandIn> gui;
        std::size_t pedidosAnteriores = 0;
        if (caso.dialogoCancela) {
            gui = std::make_unique<GuiStandIn>(TestStore::installFolder());
            gui->answer("signPIN", GuiStandIn::Answer::code(4));
            pedidosAnteriores = gui->requests().size();
        }
        const std::string p = perfil(std::string("perfil-") + caso.nome);
        int porta = 0;
        const std::string logServidor = dir + "/servidor-" + caso.nome + ".log";
        auto srv = servidor("-tls1_2", porta, logServidor);
        ASSERT_NE(porta, 0) << readFile(logServidor);
        const int antes = KmsSimLogin::assinaturasNoServico(*sim);

        const auto inicio = std::chrono::steady_clock::now();
        auto navegador = firefox(p, porta, caso.nome);
        const std::string resposta = esperaNoTexto([&] { return logDoProcesso(navegador->pid()); },
                                                   std::regex(caso.resposta), timeLeft());
        std::printf("firefox run (%s): %.1f s to the module's answer\n", caso.nome,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count());
        // The browser drops the connection without a certificate; the server sees it end.
        const bool terminou =
            esperaNoArquivo(logServidor, std::regex("unexpected eof|peer did not return a certificate"), timeLeft()) != "";
        // On its error page --screenshot never finishes: the browser is ended by its own id, and
        // ends by that signal (a crash would end it by another).
        const int codigo = navegador->termina(30s);

        EXPECT_NE(resposta, "") << logDoProcesso(navegador->pid());
        EXPECT_TRUE(terminou) << readFile(logServidor);
        EXPECT_EQ(codigo, 256 + SIGTERM) << readFile(dir + "/firefox-" + caso.nome + ".log");
        EXPECT_EQ(KmsSimLogin::assinaturasNoServico(*sim), antes);
        EXPECT_TRUE(semRelatorioDeQueda(p));
        if (gui) {
            EXPECT_EQ(gui->requests().size(), pedidosAnteriores + 1);
        }
        TearDown();
    }
}

// A PIN dialog left open: the browser waits for the user inside the signature, and a browser
// ended meanwhile ends at once. The dialog's program is not the browser's: ended by a signal,
// the browser cannot close it, so the test answers it afterwards (it then exits by itself).
TEST_F(NavegadorTest, ABrowserEndedWhileItsPinDialogIsOpenEndsAtOnce)
{
    soAsChaves({"k-pin"});
    GuiStandIn gui(TestStore::installFolder());
    GuiStandIn::Answer aberto = GuiStandIn::Answer::code(4);
    aberto.waitFor = dir + "/dialogo-respondido";
    gui.answer("signPIN", aberto);
    const std::string p = perfil("perfil-dialogo-aberto");
    int porta = 0;
    const std::string logServidor = dir + "/servidor-dialogo-aberto.log";
    auto srv = servidor("-tls1_2", porta, logServidor);
    ASSERT_NE(porta, 0) << readFile(logServidor);

    // The installation's folder keeps the requests of earlier tests.
    const std::size_t anteriores = gui.requests().size();
    auto navegador = firefox(p, porta, "dialogo-aberto");
    std::vector<GuiStandIn::Request> pedidos;
    EXPECT_NO_THROW(pedidos = gui.waitForRequests(anteriores + 1, timeLeft()));
    const int codigo = navegador->termina(30s);
    writeFile(dir + "/dialogo-respondido", "");

    ASSERT_EQ(pedidos.size(), anteriores + 1);
    EXPECT_EQ(pedidos.back().word, "signPIN");
    EXPECT_EQ(codigo, 256 + SIGTERM) << readFile(dir + "/firefox-dialogo-aberto.log");
    EXPECT_TRUE(semRelatorioDeQueda(p));
}

// The browser's signature waits for the portal to renew the account's login, and the browser
// ends meanwhile: sent SIGTERM (a session's end), or closed by its window, with the portal
// answering within the signature's deadline or after it. The grant goes on in the renewal's own
// process, so the browser ends without a crash and without a window, and once that process has
// stored the portal's answer the next process signs with it: no refresh refused, nobody asked.
TEST_F(NavegadorTest, ABrowserEndedWhileItsSignatureWaitsOnARenewalLeavesTheNextProcessTheLogin)
{
    enum class Fim { Sigterm, Janela };
    const struct {
        const char* nome;
        Fim fim;
        int atrasoMs; // the portal's answer to the grant
    } casos[] = {
        {"sigterm-10s", Fim::Sigterm, 10000},
        {"janela-10s", Fim::Janela, 10000},
        {"janela-35s", Fim::Janela, 35000},
    };
    soAsChaves({"k-web"});
    // The installation's manager: it runs the renewal's own process, and records any dialog.
    GuiStandIn gui(TestStore::installFolder());
    const std::vector<unsigned char> digestInfo = sha256DigestInfo("contrato de teste\n");
    writeFile(dir + "/digestinfo.bin", std::string(digestInfo.begin(), digestInfo.end()));
    const auto refreshGuardado = [] {
        return Qor::KMS::Conf::VudIvaConf::getInstance().tokenUsuario("bruno").getRefreshToken();
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        const std::string p = perfil(std::string("perfil-") + caso.nome);
        int porta = 0;
        const std::string logServidor = dir + "/servidor-" + caso.nome + ".log";
        auto srv = servidor("-tls1_2", porta, logServidor);
        ASSERT_NE(porta, 0) << readFile(logServidor);
        const std::string antes = refreshGuardado();
        const std::size_t recusas = recusasDeToken(*sim), dialogosAntes = gui.requests().size();
        // A process starts with no access token of the account (the store keeps none, and the
        // service takes none issued before): the browser's signature renews the login. The
        // account's turn, held here, keeps the grant back until the browser is there to be
        // ended; the portal then holds the grant.
        ASSERT_EQ(sim->request("POST", "/_sim/expire-tokens", R"({"username":"bruno"})").status, 200);
        sim->injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                            "action": "delay", "delayMs": )" + std::to_string(caso.atrasoMs) + R"(, "count": 1})");
        const auto turno = Qor::Platform::NamedLock::open(Qor::KMS::OperacoesWebService::nomeDaVezDeRenovar("bruno"));
        std::unique_lock<Qor::Platform::NamedLock> vez(*turno);

        const std::string url = "https://127.0.0.1:" + std::to_string(porta) + "/";
        const std::string logNavegador = dir + "/firefox-" + caso.nome + ".log";
        auto navegador = caso.fim == Fim::Sigterm
                             ? Qor::Test::firefox(p, {"--screenshot", dir + "/" + caso.nome + ".png", url}, logNavegador)
                             : Qor::Test::firefox(p, {url}, logNavegador, true);
        int renovador = 0;
        ASSERT_TRUE(pollUntil([&] {
            std::smatch m;
            const std::string log = logDoProcesso(navegador->pid());
            if (std::regex_search(log, m, std::regex("Renovação do token do portal no processo ([0-9]+)")))
                renovador = std::stoi(m[1].str());
            return renovador != 0 || navegador->terminou();
        })) << readFile(logNavegador);
        ASSERT_GT(renovador, 0) << readFile(logNavegador) << logDoProcesso(navegador->pid());
        std::string janela;
        if (caso.fim == Fim::Janela) {
            janela = esperaJanelaDoProcesso(navegador->pid());
            ASSERT_NE(janela, "") << readFile(logNavegador);
        }
        vez.unlock();
        ASSERT_TRUE(pollUntil([&] { return sim->faultsQueued() == 0 || navegador->terminou(); }));
        ASSERT_EQ(refreshGuardado(), antes);

        const auto inicio = std::chrono::steady_clock::now();
        int codigo = -1;
        if (caso.fim == Fim::Sigterm) {
            codigo = navegador->termina(timeLeft());
        } else {
            EXPECT_TRUE(fechaJanela(janela));
            codigo = navegador->espera(timeLeft());
        }
        const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
        std::printf("firefox (%s): gone %.1f s after it was ended, exit %d\n", caso.nome, segundos, codigo);
        EXPECT_EQ(codigo, caso.fim == Fim::Sigterm ? 256 + SIGTERM : 0) << readFile(logNavegador);
        EXPECT_TRUE(semRelatorioDeQueda(p));

        // The renewal's own process stores the portal's answer after the browser is gone.
        const auto espera = std::chrono::steady_clock::now();
        ASSERT_TRUE(pollUntil([&] { return refreshGuardado() != antes; })) << logDoProcesso(renovador);
        std::printf("firefox (%s): the portal's answer stored %.1f s after the browser was gone\n", caso.nome,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - espera).count());
        const std::string saida = dir + "/proximo-" + caso.nome + ".txt";
        Processo proximo(PKCS11_HOST, {TOKENMOD_PATH, "--sign-and-exit", "navegador", dir + "/digestinfo.bin"}, saida);
        EXPECT_EQ(proximo.espera(timeLeft()), 0) << readFile(saida);
        EXPECT_NE(readFile(saida).find("sign rv=0x0 "), std::string::npos)
            << readFile(saida) << logDoProcesso(proximo.pid());
        EXPECT_EQ(recusasDeToken(*sim), recusas);
        EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));
    }
}
