// C_Finalize ends what keyhub started for the module, so that the host may unload it: the
// phone notification still on its way is sent first, then its threads end; the database
// sessions that the module's calls left open on the host's threads are closed.

#include "FirefoxDeTeste.h"
#include "GuiStandIn.h"
#include "KmsSim.h"
#include "KmsSimLogin.h"
#include "LogCapture.h"
#include "Poll.h"
#include "ScopedEnv.h"
#include "SigningFixture.h"
#include "TestEnvironment.h"
#include "TestStore.h"
#include "ThreadCount.h"

#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Credenciais/Semantica.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/PKCS11/Cryptoki.h>
#include <Qor/KMS/PKCS11/KmsPkcs11.h>
#include <Qor/KMS/PKCS11/Nucleo.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Qor::Test;

namespace {

const char* const semente = R"({
  "accounts": [{"username": "ana", "accessToken": "tok-ana", "refreshToken": "refresh-ana",
    "compartments": [
      {"uuid": "c-otp", "identificador": "Celular", "tipo": "OTP", "otp": "123456",
       "keys": [{"uuid": "k-otp", "identificador": "celular"}]}]}]})";

int threads() { return Qor::Test::threadCount(); }

// An account whose key signs with a stored pre-authorisation, asking nothing.
const char* const sementePreAutorizada = R"({
  "accounts": [{"username": "lia", "accessToken": "tok-lia", "refreshToken": "refresh-lia",
    "compartments": [
      {"uuid": "c-lia", "identificador": "pessoal", "tipo": "PIN", "pin": "1234", "pinAttempts": 99,
       "keys": [{"uuid": "k-lia", "identificador": "contrato-lia", "subject": {"C": "BR", "CN": "Lia"}}]}]}]})";

// The DigestInfo a host signs, in a fresh folder of the test's.
std::string pastaComDados(const std::string& nome)
{
    const std::string dir = TestEnvironment::current().tmp() + "/" + nome;
    run("rm -rf " + dir + " && mkdir -p " + dir);
    const std::vector<unsigned char> digestInfo = sha256DigestInfo("contrato de teste\n");
    writeFile(dir + "/digestinfo.bin", std::string(digestInfo.begin(), digestInfo.end()));
    return dir;
}

// Open descriptors of this process on the store's database file.
int descritoresDoBanco()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char alvo[4096];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t t = readlink(link.c_str(), alvo, sizeof alvo - 1);
            if (t > 6 && std::string(alvo, t).compare(t - 6, 6, "/db.db") == 0)
                ++n;
        }
        closedir(d);
    }
    return n;
}

// Whether the process is gone: ended and reaped, or ended with nobody left to reap it.
bool processoAcabou(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string texto;
    if (!std::getline(stat, texto))
        return true;
    const std::size_t fim = texto.rfind(')');
    return fim != std::string::npos && fim + 2 < texto.size() && texto[fim + 2] == 'Z';
}

// The service with Lia's account, her key pre-authorised: a host signs with it and is asked nothing.
struct ContaDaLia {
    KmsSim sim{sementePreAutorizada};
    KmsSimLogin login{sim, "lia", "tok-lia", "refresh-lia"};
    ContaDaLia() { login.preAutoriza("c-lia", "1234"); }
};

// Lets a host that waits for its word file go on once `pronto` holds (or the host ended), and
// gives its exit status.
int vaiQuando(Processo& host, const std::string& vai, const std::function<bool()>& pronto)
{
    pollUntil([&] { return pronto() || host.terminou(); });
    writeFile(vai, "");
    return host.espera(Qor::Test::timeLeft());
}

int notificacoesNoServico(const KmsSim& sim)
{
    const std::string log = readFile(sim.logFile());
    const std::string linha = "POST /kms/rest/v1/notificar/enviar-mensagem 200";
    int n = 0;
    for (std::size_t p = log.find(linha); p != std::string::npos; p = log.find(linha, p + 1))
        ++n;
    return n;
}

} // namespace

TEST(EncerramentoTest, FinalizeSendsThePendingPhoneNotificationAndEndsItsThreads)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "ana", "tok-ana", "refresh-ana");
    std::shared_ptr<Qor::KMS::API::Compartimento> otp;
    for (const auto& c : login.compartimentos())
        if (c->getUuid() == "c-otp")
            otp = c;
    ASSERT_TRUE(otp);

    Qor::KMS::PKCS11::KmsPkcs11::getInstance().setNucleo(Qor::KMS::PKCS11::Nucleo::keyhub());
    CK_FUNCTION_LIST* f = nullptr;
    ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
    const int antes = threads();
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    Qor::KMS::Conf::VudIvaConf::getInstance().getKmsService(false)->notificarCelularSemResposta(
        *otp, Qor::KMS::API::Credenciais::Semantica::remocaoTokensPreAutorizacao(), "",
        Qor::KMS::API::AutenticacaoQOrCloud("tok-ana", "", 3600));
    EXPECT_GT(threads(), antes);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    // A thread joined has ended, but the kernel may list it a moment longer: what is waited for
    // is its leaving the list, which a thread left behind never does.
    Qor::Test::pollUntil([&] { return threads() == antes; }, std::chrono::seconds(10));
    EXPECT_EQ(threads(), antes);

    // The service logs the request once it has answered it: that may come a moment later.
    Qor::Test::pollUntil([&] { return notificacoesNoServico(sim) != 0; });
    EXPECT_EQ(notificacoesNoServico(sim), 1);
    Qor::KMS::PKCS11::KmsPkcs11::getInstance().setNucleo(nullptr);
}

TEST(EncerramentoTest, FinalizeClosesTheDatabaseSessionsThatHostThreadsStillHold)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "ana", "tok-ana", "refresh-ana");
    Qor::KMS::PKCS11::KmsPkcs11::getInstance().setNucleo(Qor::KMS::PKCS11::Nucleo::keyhub());
    CK_FUNCTION_LIST* f = nullptr;
    ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);

    // A host thread that initialises the module and lives on after C_Finalize.
    std::promise<CK_RV> iniciado;
    std::promise<void> fim;
    std::thread host([&] {
        iniciado.set_value(f->C_Initialize(nullptr));
        fim.get_future().wait();
    });
    ASSERT_EQ(iniciado.get_future().get(), CKR_OK);
    EXPECT_GT(descritoresDoBanco(), 0);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(descritoresDoBanco(), 0);
    fim.set_value();
    host.join();
    Qor::KMS::PKCS11::KmsPkcs11::getInstance().setNucleo(nullptr);
}

// The host calls C_Finalize while the user is asked to log in to the portal anew, for a renewal
// that a C_Sign waits for: the prompt ends, the C_Sign ends with it, and no other prompt opens.
TEST(EncerramentoTest, FinalizeDuringANewLoginPromptEndsTheSignatureThatWaitedForItAndOpensNoOther)
{
    KmsSim sim(R"({
      "accounts": [{"username": "rui", "accessToken": "tok-rui", "refreshToken": "refresh-rui",
        "compartments": [
          {"uuid": "c-rui", "identificador": "pessoal", "tipo": "PIN", "pin": "1234",
           "keys": [{"uuid": "k-rui", "identificador": "contrato-rui", "subject": {"C": "BR", "CN": "Rui"}}]}]}]})");
    KmsSimLogin login(sim, "rui", "tok-rui", "refresh-rui");
    sim.request("POST", "/_sim/revoke-sessions", R"({"username":"rui"})");
    Qor::KMS::OperacoesWebService::invalidarTokenCache("rui");
    GuiStandIn gui;
    GuiStandIn::Answer aberto = GuiStandIn::Answer::code(5);
    aberto.waitFor = gui.dir() + "/nunca"; // the user never answers
    gui.answer("recuperaPortal", aberto);
    // What the old behaviour would leave open, bounded.
    const auto limiteAntes = Qor::KMS::Plugin::Gui::limiteDialogo();
    Qor::KMS::Plugin::Gui::defineLimiteDialogo(std::chrono::seconds(30));

    Qor::KMS::PKCS11::KmsPkcs11::getInstance().setNucleo(Qor::KMS::PKCS11::Nucleo::keyhub());
    CK_FUNCTION_LIST* f = nullptr;
    ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // The session of the account's key, ready to sign.
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> slots(n);
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots.data(), &n), CKR_OK);
    CK_SESSION_HANDLE sessao = CK_INVALID_HANDLE;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO token{};
        ASSERT_EQ(f->C_GetTokenInfo(slot, &token), CKR_OK);
        const std::string label(reinterpret_cast<const char*>(token.label), sizeof token.label);
        if (label.rfind("contrato-rui ", 0) == 0) {
            ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &sessao), CKR_OK);
        }
    }
    ASSERT_NE(sessao, CK_INVALID_HANDLE);
    CK_OBJECT_CLASS classe = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE modelo{CKA_CLASS, &classe, sizeof classe};
    CK_OBJECT_HANDLE chave = CK_INVALID_HANDLE;
    ASSERT_EQ(f->C_FindObjectsInit(sessao, &modelo, 1), CKR_OK);
    ASSERT_EQ(f->C_FindObjects(sessao, &chave, 1, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(f->C_FindObjectsFinal(sessao), CKR_OK);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(sessao, &rsa, chave), CKR_OK);

    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::OperacoesWebService::tokenUsuario"));
    // Another call of the process renews the account first and asks the user.
    auto renovacao = std::async(std::launch::async, [] {
        try {
            Qor::KMS::OperacoesWebService::tokenUsuario("rui", nullptr);
            return std::string("ok");
        } catch (const Qor::KMS::Plugin::ExcecaoOperacaoCancelada&) {
            return std::string("cancelada");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    gui.waitForRequests(1);
    auto assinatura = std::async(std::launch::async, [&] {
        std::vector<unsigned char> dados(32, 0xAB), saida(512);
        CK_ULONG tamanho = saida.size();
        return f->C_Sign(sessao, dados.data(), dados.size(), saida.data(), &tamanho);
    });
    // The signature waits for that renewal.
    ASSERT_TRUE(pollUntil([&] {
        std::size_t vezes = 0;
        for (const std::string& linha : log->lines())
            vezes += linha == "Token do portal para o usuário rui expirado. Renovando." ? 1 : 0;
        return vezes >= 2;
    }));

    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(renovacao.get(), "cancelada");
    EXPECT_NE(assinatura.get(), static_cast<CK_RV>(CKR_OK));
    log->detach();
    std::size_t prompts = 0;
    for (const auto& pedido : gui.requests())
        prompts += pedido.word == "recuperaPortal" ? 1 : 0;
    EXPECT_EQ(prompts, 1u);

    Qor::KMS::Plugin::Gui::defineLimiteDialogo(limiteAntes);
    Qor::KMS::PKCS11::KmsPkcs11::getInstance().setNucleo(nullptr);
}

// A host's exit-time clean-up calls C_Finalize after the process began destroying its static
// objects: an atexit handler registered before the module was loaded, or a static wrapper made
// before it, through the loader and through the module's own library, while a thread of the
// host still waits for its signature at the service. The late C_Finalize answers a code, and the
// host ends with its own status.
TEST(EncerramentoTest, AFinalizeFromTheHostsExitTimeCleanUpAnswersAndTheHostEndsWithItsOwnStatus)
{
    KmsSim sim(sementePreAutorizada);
    KmsSimLogin login(sim, "lia", "tok-lia", "refresh-lia");
    login.preAutoriza("c-lia", "1234");
    const std::string dir = pastaComDados("finaliza-na-saida");
    int caso = 0;
    for (const char* modulo : {TOKENMOD_PATH, TOKENMOD_MODULO_PATH}) {
        for (const char* limpeza : {"atexit", "static"}) {
            SCOPED_TRACE(std::string(modulo) + " " + limpeza);
            const std::string saida = dir + "/host" + std::to_string(++caso) + ".txt", vai = saida + ".vai";
            sim.injectFault(R"({"path": "/kms/rest/v1/chaves/k-lia/assinaturas", "method": "POST",
                                "action": "delay", "delayMs": 3000, "count": 1})");
            Processo host(PKCS11_HOST,
                          {modulo, "--end-while-inside", "contrato-lia", dir + "/digestinfo.bin", vai, "1", "sign",
                           limpeza, "5"},
                          saida);
            ASSERT_TRUE(pollUntil([&] { return sim.faultsQueued() == 0 || host.terminou(); })) << readFile(saida);
            writeFile(vai, "");
            EXPECT_EQ(host.espera(Qor::Test::timeLeft()), 5) << readFile(saida);
            EXPECT_TRUE(std::regex_search(readFile(saida), std::regex("\nlate finalize rv=0x(0|190)\n")))
                << readFile(saida);
        }
    }
}

// A thread of the host forks while C_Finalize waits for a signature still at the service, or while
// the module is initialised and idle: the child, which the standard has start a module of its own,
// gets CKR_OK from C_Initialize at once and signs.
TEST(EncerramentoTest, AChildForkedWhileFinalizeRunsStartsAModuleOfItsOwnAndSigns)
{
    KmsSim sim(sementePreAutorizada);
    KmsSimLogin login(sim, "lia", "tok-lia", "refresh-lia");
    login.preAutoriza("c-lia", "1234");
    const std::string dir = pastaComDados("bifurca");
    for (const bool durante : {true, false}) {
        SCOPED_TRACE(durante ? "during C_Finalize" : "initialised");
        const std::string saida = dir + "/host" + std::to_string(durante) + ".txt", vai = dir + "/vai";
        if (durante)
            sim.injectFault(R"({"path": "/kms/rest/v1/chaves/k-lia/assinaturas", "method": "POST",
                                "action": "delay", "delayMs": 3000, "count": 1})");
        Processo host(PKCS11_HOST,
                      {TOKENMOD_PATH, "--fork-while-finalizing", "contrato-lia", dir + "/digestinfo.bin",
                       durante ? vai : "-"},
                      saida);
        if (durante) {
            ASSERT_TRUE(pollUntil([&] { return sim.faultsQueued() == 0 || host.terminou(); })) << readFile(saida);
            writeFile(vai, "");
        }
        ASSERT_EQ(host.espera(Qor::Test::timeLeft()), 0) << readFile(saida);
        const std::string texto = readFile(saida);
        EXPECT_NE(texto.find("child initialize rv=0x0 sign rv=0x0\nchild status=0\nfinalize rv=0x0\n"), std::string::npos)
            << texto;
    }
}

// A host ends while 8 threads of its own sign again and again through the loader: an exit-time
// clean-up of its own, registered before the load, takes a moment while those threads go on
// (none of keyhub's statics that a call reaches may be destroyed by then); or its SIGTERM
// handler calls exit() while its own threads block SIGTERM (no thread of the module may take the
// signal, and so run the exit); or it unloads the module's own library, loaded by that name,
// and exits. Every run ends with the host's own status, and no thread that the module started
// can take one of the host's asynchronous signals.
TEST(EncerramentoTest, AHostThatEndsWhileEightThreadsSignEndsWithItsOwnStatusEveryTime)
{
    ContaDaLia conta;
    KmsSim& sim = conta.sim;
    const std::string dir = pastaComDados("oito-assinando");
    struct Caso {
        const char* modulo;
        const char* fim;
        const char* tambem; // what else the host prints before it ends
        int vezes;
    };
    const Caso casos[] = {
        {TOKENMOD_PATH, "slow-atexit", "unmasked=0\n", 10},
        {TOKENMOD_PATH, "sigterm", "unmasked=0\npending\n", 10},
        // The module's own library, loaded by that name and unloaded by the host while its
        // threads sign, stays loaded under them.
        {TOKENMOD_MODULO_PATH, "dlclose", "unmasked=0\nloaded after dlclose=1\n", 5},
    };
    for (const Caso& caso : casos) {
        for (int vez = 0; vez < caso.vezes; ++vez) {
            SCOPED_TRACE(std::string(caso.fim) + " run " + std::to_string(vez));
            const std::string saida = dir + "/" + caso.fim + std::to_string(vez) + ".txt", vai = saida + ".vai";
            const int antes = KmsSimLogin::assinaturasNoServico(sim);
            Processo host(PKCS11_HOST, {caso.modulo, "--end-while-inside", "contrato-lia", dir + "/digestinfo.bin",
                                        vai, "8", "signs", caso.fim, "7"},
                          saida);
            // The threads are signing once the service has seen a signature of each.
            EXPECT_EQ(vaiQuando(host, vai, [&] { return KmsSimLogin::assinaturasNoServico(sim) >= antes + 8; }), 7)
                << readFile(saida);
            EXPECT_NE(readFile(saida).find(std::string("inside\n") + caso.tambem), std::string::npos)
                << readFile(saida);
        }
    }
}

// The same end under valgrind: the host's slow clean-up runs while its threads sign, then the
// process destroys its static objects and ends; nothing of keyhub's or the module's reads or
// writes memory that the exit freed (valgrind's reports that name one of their libraries), nor
// does the network library on their behalf: the service answers each signature late, so that
// the threads are waiting for answers when the exit destroys that library's static objects.
TEST(EncerramentoTest, AHostThatEndsWhileEightThreadsSignTouchesNoFreedMemoryOfOursUnderValgrind)
{
    ContaDaLia conta;
    KmsSim& sim = conta.sim;
    const std::string dir = pastaComDados("oito-valgrind");
    const std::string saida = dir + "/host.txt", vai = dir + "/vai", relatorio = dir + "/valgrind.txt";
    sim.injectFault(R"({"path": "/kms/rest/v1/chaves/k-lia/assinaturas", "method": "POST",
                        "action": "delay", "delayMs": 150, "count": 100000})");
    const int antes = KmsSimLogin::assinaturasNoServico(sim);
    Processo host("/usr/bin/valgrind",
                  {"--log-file=" + relatorio, "--error-limit=no", PKCS11_HOST, TOKENMOD_PATH, "--end-while-inside",
                   "contrato-lia", dir + "/digestinfo.bin", vai, "8", "signs", "slow-atexit", "7"},
                  saida);
    EXPECT_EQ(vaiQuando(host, vai, [&] { return KmsSimLogin::assinaturasNoServico(sim) >= antes + 8; }), 7)
        << readFile(saida);

    // valgrind's reports, each a block of lines up to an empty one ("==<pid>== ").
    std::istringstream linhas(readFile(relatorio));
    std::string linha, bloco;
    std::vector<std::string> nossos;
    const std::regex nosso("libkeyhub|libtokenmod|libPoco");
    const auto fecha = [&] {
        if (bloco.find("Invalid ") != std::string::npos && std::regex_search(bloco, nosso))
            nossos.push_back(bloco);
        bloco.clear();
    };
    while (std::getline(linhas, linha)) {
        if (std::regex_match(linha, std::regex("==[0-9]+== *")))
            fecha();
        else
            bloco += linha + "\n";
    }
    fecha();
    EXPECT_TRUE(nossos.empty()) << nossos.size() << " reports, the first:\n" << (nossos.empty() ? "" : nossos[0]);
}

// A host that unloaded the loader and loaded it again exits while a signature of its own waits
// at the service: the exit ends the module as every exit does, without a whole C_Finalize that
// would wait for that signature; the host is gone before the service answered it.
TEST(EncerramentoTest, AHostThatLoadedTheModuleAgainExitsWithoutWaitingForTheSignatureInside)
{
    ContaDaLia conta;
    KmsSim& sim = conta.sim;
    const std::string dir = pastaComDados("recarregado");
    const std::string saida = dir + "/host.txt", vai = dir + "/vai";
    sim.injectFault(R"({"path": "/kms/rest/v1/chaves/k-lia/assinaturas", "method": "POST",
                        "action": "delay", "delayMs": 8000, "count": 1})");
    const int antes = KmsSimLogin::assinaturasNoServico(sim);
    Processo host(PKCS11_HOST, {TOKENMOD_PATH, "--end-while-inside", "contrato-lia", dir + "/digestinfo.bin", vai, "1",
                                "sign", "reload-exit", "5"},
                  saida);
    EXPECT_EQ(vaiQuando(host, vai, [&] { return sim.faultsQueued() == 0; }), 5) << readFile(saida);
    EXPECT_EQ(KmsSimLogin::assinaturasNoServico(sim), antes);
}

// A program that a host starts by its own means (fork and exec, closing nothing) after a
// signature inherits none of the descriptors that keyhub or the module opened in the host: the
// user's log file, the store and the connection to the service are kept from it.
TEST(EncerramentoTest, AProgramTheHostStartsAfterASignatureInheritsNoDescriptorOfOurs)
{
    const ContaDaLia conta;
    const std::string dir = pastaComDados("herdados");
    const std::string saida = dir + "/host.txt";
    Processo host(PKCS11_HOST, {TOKENMOD_PATH, "--sign-and-start", "contrato-lia", dir + "/digestinfo.bin", "/bin/ls",
                                "-l", "/proc/self/fd/"},
                  saida);
    ASSERT_EQ(host.espera(Qor::Test::timeLeft()), 0) << readFile(saida);
    const std::string texto = readFile(saida);
    EXPECT_NE(texto.find("sign rv=0x0\n"), std::string::npos) << texto;
    EXPECT_NE(texto.find("program status=0\n"), std::string::npos) << texto;
    // ls's lines "... <fd> -> <what it is open on>": beyond the standard three and ls's own
    // look at its folder of descriptors, each is one the program inherited (the connection to
    // the service that the signature kept open among them).
    std::istringstream linhas(texto);
    std::string linha, herdados;
    const std::regex descritor(R"( ([0-9]+) -> (.*)$)");
    std::smatch m;
    while (std::getline(linhas, linha))
        if (std::regex_search(linha, m, descritor) && std::stoi(m[1]) > 2 && m[2].str().rfind("/proc/", 0) != 0)
            herdados += linha + "\n";
    EXPECT_EQ(herdados, "");
}

// Eight threads of a host sign with a key that is not pre-authorised: the user's signing lock
// lets one ask for the PIN, the others wait their turn on their way to the same dialog. Once the
// dialog shows, the host calls C_Finalize, or unloads the loader (which calls it): the open
// dialog ends, and no thread that was on its way opens one, nor an error box after its dialog
// ended; C_Finalize answers CKR_OK once every call left, and no dialog process is left.
TEST(EncerramentoTest, EndingTheModuleWhileThreadsGoToThePinDialogEndsThemAllAndOpensNoOther)
{
    KmsSim sim(R"({
      "accounts": [{"username": "ivo", "accessToken": "tok-ivo", "refreshToken": "refresh-ivo",
        "compartments": [
          {"uuid": "c-ivo", "identificador": "pessoal", "tipo": "PIN", "pin": "1234", "pinAttempts": 99,
           "keys": [{"uuid": "k-ivo", "identificador": "contrato-ivo", "subject": {"C": "BR", "CN": "Ivo"}}]}]}]})");
    KmsSimLogin login(sim, "ivo", "tok-ivo", "refresh-ivo");
    const std::string dir = pastaComDados("fim-no-dialogo");
    GuiStandIn gui(TestStore::installFolder());
    GuiStandIn::Answer aberto = GuiStandIn::Answer::code(4);
    aberto.waitFor = dir + "/nunca"; // the user never answers
    gui.answer("signPIN", aberto);
    gui.answerAny(aberto);
    int rodada = 0, maisLento = 0;
    for (const char* fim : {"finalize", "dlclose"}) {
        for (int vez = 0; vez < 10; ++vez) {
            SCOPED_TRACE(std::string(fim) + " #" + std::to_string(vez));
            const std::string saida = dir + "/host" + std::to_string(++rodada) + ".txt";
            const std::string vai = saida + ".vai";
            const std::size_t antes = gui.requests().size();
            Processo host(PKCS11_HOST, {TOKENMOD_PATH, "--end-at-dialog", "contrato-ivo", dir + "/digestinfo.bin", vai,
                                        "8", fim},
                          saida);
            ASSERT_NO_THROW(gui.waitForRequests(antes + 1)) << readFile(saida);
            writeFile(vai, "");
            ASSERT_EQ(host.espera(Qor::Test::timeLeft()), 0) << readFile(saida);
            const std::string texto = readFile(saida);
            std::smatch fimDoModulo;
            EXPECT_TRUE(std::regex_search(texto, fimDoModulo, std::regex("\nend rv=0x0 ms=(\\d+)\n"))) << texto;
            if (!fimDoModulo.empty())
                maisLento = std::max(maisLento, std::stoi(fimDoModulo[1].str()));
            // Every signature ended with a code of its own, none of them CKR_OK.
            std::smatch assinaturas;
            ASSERT_TRUE(std::regex_search(texto, assinaturas, std::regex("\nsigns((?: 0x[0-9a-f]+){8})\n"))) << texto;
            EXPECT_EQ((assinaturas[1].str() + " ").find(" 0x0 "), std::string::npos) << texto;
            const std::vector<GuiStandIn::Request> pedidos = gui.requests();
            ASSERT_EQ(pedidos.size(), antes + 1) << texto;
            EXPECT_EQ(pedidos.back().word, "signPIN");
            for (const GuiStandIn::Request& pedido : pedidos)
                EXPECT_TRUE(processoAcabou(pedido.pid)) << pedido.word << " " << pedido.pid;
        }
    }
    // How long the slowest end took, for whoever reads the run's record.
    testing::Test::RecordProperty("slowest_end_ms", maisLento);
}

// A host forks four hundred children while eight of its threads sign again and again and the
// service expires the account's access tokens now and then, so that the threads renew them. A
// child inherits whatever those threads held at the fork: each child's C_Initialize, signature
// and C_Finalize answer, signed or with an error code, long before a hung child's 30 s alarm
// (a child that crashes counts as hung), and no signature of the parent fails.
TEST(EncerramentoTest, ChildrenForkedWhileThreadsSignAndRenewSignOrAnswerAndTheParentNeverFails)
{
    KmsSim sim(sementePreAutorizada);
    KmsSimLogin login(sim, "lia", "tok-lia", "refresh-lia");
    login.preAutoriza("c-lia", "1234", 1000000);
    const std::string dir = pastaComDados("bifurca-assinando");
    // A child that cannot reach the service may ask the user what to do: the user cancels.
    GuiStandIn gui(TestStore::installFolder());
    gui.answerAny(GuiStandIn::Answer::code(4));

    std::atomic<bool> acabou{false};
    std::thread renovacoes([&] {
        for (int proximo = KmsSimLogin::assinaturasNoServico(sim) + 40; !acabou; proximo += 40) {
            if (pollUntil([&] { return acabou || KmsSimLogin::assinaturasNoServico(sim) >= proximo; }) && !acabou)
                sim.request("POST", "/_sim/expire-tokens", R"({"username":"lia"})");
        }
    });
    const std::string saida = dir + "/host.txt";
    // Memory the host's C library frees is overwritten at once, so that a child that reads what
    // a thread of the parent left there (its stack taken over by a new thread of the child) fails.
    const ScopedEnv memoria("MALLOC_PERTURB_", "165");
    Processo host(PKCS11_HOST, {TOKENMOD_PATH, "--fork-while-signing", "contrato-lia", dir + "/digestinfo.bin", "400", "8"},
                  saida);
    const int codigo = host.espera(Qor::Test::timeLeft());
    acabou = true;
    renovacoes.join();
    ASSERT_EQ(codigo, 0) << readFile(saida);
    const std::string texto = readFile(saida);
    std::smatch resumo;
    ASSERT_TRUE(std::regex_search(
        texto, resumo,
        std::regex("forks=400 signed=(\\d+) refused=(\\d+) hung=(\\d+) parent failures=(\\d+) slowest ms=(\\d+)\n")))
        << texto;
    EXPECT_EQ(resumo[3].str(), "0") << texto;
    EXPECT_EQ(resumo[4].str(), "0") << texto;
    testing::Test::RecordProperty("children_signed", resumo[1].str());
    testing::Test::RecordProperty("slowest_child_ms", resumo[5].str());
}

// A fresh host's first signature renews the account's login through the renewal's own process,
// and as that process starts (the host's first child), with 1 and with 8 threads signing, the
// host unloads the loader without C_Finalize, or calls C_Finalize. The loader's end finalises the
// module inside dlclose, where the host holds the dynamic loader's lock, so no thread that the
// module's end waits for may need that lock; the threads stop at once. Every end returns within
// a second, and every signature with a code.
TEST(EncerramentoTest, AHostThatEndsTheModuleAsItsFirstSignatureRenewsEndsItWithinASecond)
{
    ContaDaLia conta;
    // The renewal's own program in the installation folder, as installed: without it the host
    // would make the grant itself, and its end would wait for the portal's answer.
    GuiStandIn gui(TestStore::installFolder());
    const std::string dir = pastaComDados("fim-renovando");
    const struct {
        const char* fim;
        int threads;
        int vezes;
    } casos[] = {{"dlclose", 1, 20}, {"dlclose", 8, 20}, {"finalize", 1, 10}, {"finalize", 8, 10}};
    int rodada = 0, maisLento = 0;
    for (const auto& caso : casos) {
        for (int vez = 0; vez < caso.vezes; ++vez) {
            SCOPED_TRACE(std::string(caso.fim) + ", " + std::to_string(caso.threads) + " threads, run "
                         + std::to_string(vez));
            // The portal holds the grant: the renewal is under way whenever the host ends the module.
            conta.sim.injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token",
                                      "method": "POST", "action": "delay", "delayMs": 2000, "count": 1})");
            const std::string saida = dir + "/host" + std::to_string(++rodada) + ".txt";
            Processo host(PKCS11_HOST, {TOKENMOD_PATH, "--end-at-dialog", "contrato-lia", dir + "/digestinfo.bin",
                                        "child", std::to_string(caso.threads), caso.fim},
                          saida);
            ASSERT_EQ(host.espera(Qor::Test::timeLeft()), 0) << readFile(saida);
            const std::string texto = readFile(saida);
            std::smatch fim;
            ASSERT_TRUE(std::regex_search(texto, fim, std::regex("\nend rv=0x0 ms=(\\d+)\n"))) << texto;
            maisLento = std::max(maisLento, std::stoi(fim[1].str()));
            EXPECT_LT(std::stoi(fim[1].str()), 1000) << texto;
            EXPECT_TRUE(std::regex_search(texto, std::regex("\nsigns( 0x[0-9a-f]+){" + std::to_string(caso.threads) + "}\n")))
                << texto;
        }
    }
    testing::Test::RecordProperty("slowest_end_ms", maisLento);
}

// A fresh host's first signature renews the account's login through the renewal's own process,
// and the host ends as that process starts (the host's first child), while the module's thread
// that started it goes on to ready the web transport: exit() from the main thread or from
// another thread of the host's, or exit() with a clean-up registered before the load that takes
// a moment and then calls C_Finalize. The exit destroys the static objects of the libraries the
// module uses (the network, TLS and database libraries') while that thread runs; 50 hosts, a
// few at once, each ends with its own status.
TEST(EncerramentoTest, AHostThatExitsAsItsFirstSignatureRenewsEndsWithItsOwnStatusEveryTime)
{
    ContaDaLia conta;
    // The renewal's own program in the installation folder, as installed: without it the host
    // would make the grant itself, and its end would wait for the portal's answer.
    GuiStandIn gui(TestStore::installFolder());
    const std::string dir = pastaComDados("sai-renovando");
    const char* const fins[] = {"exit", "thread-exit", "slow-atexit-finalize"};
    constexpr int kRodadas = 50, kAoMesmoTempo = 5;
    // In the sanitizer build, the leak scan at the exit stops every thread under ptrace, and its
    // tracer dies among the threads an exit() leaves running (its own fatal error, status 1,
    // whatever the host's): the hosts' memory errors are still caught, leaks are the other tests'.
    const char* const sanitizer = std::getenv("ASAN_OPTIONS");
    const ScopedEnv semVarredura("ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0");
    for (int primeira = 0; primeira < kRodadas; primeira += kAoMesmoTempo) {
        std::vector<std::unique_ptr<Processo>> hosts;
        std::vector<std::string> saidas;
        for (int vez = primeira; vez < primeira + kAoMesmoTempo; ++vez) {
            saidas.push_back(dir + "/host" + std::to_string(vez) + ".txt");
            hosts.push_back(std::make_unique<Processo>(
                PKCS11_HOST,
                std::vector<std::string>{TOKENMOD_PATH, "--end-while-inside", "contrato-lia", dir + "/digestinfo.bin",
                                         "child", "1", "sign", fins[vez % 3], "7"},
                saidas.back()));
        }
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const int vez = primeira + static_cast<int>(i);
            SCOPED_TRACE(std::string(fins[vez % 3]) + " run " + std::to_string(vez));
            EXPECT_EQ(hosts[i]->espera(Qor::Test::timeLeft()), 7) << readFile(saidas[i]);
            if (fins[vez % 3] == std::string("slow-atexit-finalize")) {
                EXPECT_TRUE(std::regex_search(readFile(saidas[i]), std::regex("\nlate finalize rv=0x(0|190)\n")))
                    << readFile(saidas[i]);
            }
        }
    }
}
