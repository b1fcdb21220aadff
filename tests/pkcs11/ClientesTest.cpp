// The module as the PKCS#11 clients people use load it: OpenSC, GnuTLS, NSS and OpenSSL, each
// in its own process, against a store filled from kms-sim with a pre-authorisation, so that
// no dialog is needed.

#include "DisplayMudo.h"
#include "FirefoxDeTeste.h"
#include "GuiStandIn.h"
#include "KmsSim.h"
#include "KmsSimLogin.h"
#include "LogCapture.h"
#include "Poll.h"
#include "TestEnvironment.h"
#include "ScopedEnv.h"
#include "SigningFixture.h"
#include "TestStore.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/PKCS11/Cryptoki.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Qor::Test;

namespace {

const char* const semente = R"({
  "accounts": [{"username": "alice", "accessToken": "tok-alice", "refreshToken": "refresh-alice",
    "compartments": [
      {"uuid": "c-pin", "identificador": "pessoal", "tipo": "PIN", "pin": "1234",
       "titular": {"nome": "Alice", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k1", "identificador": "assinatura",
                 "subject": {"C": "BR", "O": "Empresa", "CN": "Alice"}},
                {"uuid": "k2", "identificador": "sem-certificado", "certificado": false}]},
      {"uuid": "c-dialogo", "identificador": "dialogo", "tipo": "PIN", "pin": "4321",
       "titular": {"nome": "Alice", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k3", "identificador": "com-pin",
                 "subject": {"C": "BR", "CN": "Alice PIN"}}]}]}]})";

std::string modulo() { return TOKENMOD_PATH; }

// A loopback port no one listens on at the moment of asking.
int portaLivre()
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in endereco{};
    endereco.sin_family = AF_INET;
    endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t tamanho = sizeof endereco;
    int porta = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) == 0
        && ::getsockname(s, reinterpret_cast<sockaddr*>(&endereco), &tamanho) == 0)
        porta = ntohs(endereco.sin_port);
    ::close(s);
    return porta;
}

// The module as a host loads it by path, initialised, with a session on one of its slots and
// that slot's private key found.
class ModuloCarregado {
public:
    ModuloCarregado() = default;
    ModuloCarregado(const ModuloCarregado&) = delete;
    ModuloCarregado& operator=(const ModuloCarregado&) = delete;
    ~ModuloCarregado()
    {
        if (f)
            f->C_Finalize(nullptr);
        if (so)
            dlclose(so);
    }

    void abre(std::size_t indiceDoSlot, std::size_t slotsEsperados)
    {
        so = dlopen(modulo().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(so, nullptr) << dlerror();
        auto obtem = reinterpret_cast<CK_C_GetFunctionList>(dlsym(so, "C_GetFunctionList"));
        ASSERT_EQ(obtem(&f), CKR_OK);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slots[4];
        CK_ULONG n = 4;
        ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
        ASSERT_EQ(n, slotsEsperados);
        ASSERT_EQ(f->C_OpenSession(slots[indiceDoSlot], CKF_SERIAL_SESSION, nullptr, nullptr, &sessao), CKR_OK);
        CK_OBJECT_CLASS classe = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE modelo{CKA_CLASS, &classe, sizeof classe};
        ASSERT_EQ(f->C_FindObjectsInit(sessao, &modelo, 1), CKR_OK);
        ASSERT_EQ(f->C_FindObjects(sessao, &chave, 1, &n), CKR_OK);
        ASSERT_EQ(f->C_FindObjectsFinal(sessao), CKR_OK);
        ASSERT_EQ(n, 1u);
    }
    CK_RV iniciaAssinatura()
    {
        CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
        return f->C_SignInit(sessao, &m, chave);
    }
    CK_RV assina(std::string dados, std::vector<unsigned char>* assinatura, CK_ULONG espaco,
                 CK_ULONG* tamanho)
    {
        if (assinatura)
            assinatura->assign(espaco, 0);
        *tamanho = espaco;
        return f->C_Sign(sessao, reinterpret_cast<CK_BYTE*>(dados.data()), dados.size(),
                         assinatura ? assinatura->data() : nullptr, tamanho);
    }

    void* so = nullptr;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE sessao = 0;
    CK_OBJECT_HANDLE chave = 0;
};

// The real manager as the installation's, started through a script that writes down each start
// first, beside the test installation's files: the dialogs a signature starts, counted, from any
// host that finds the manager through the installation key.
class InstalacaoContada {
public:
    explicit InstalacaoContada(const std::string& pasta) : pasta_(pasta)
    {
        namespace fs = std::filesystem;
        TestStore::install();
        fs::remove_all(pasta);
        fs::create_directories(pasta);
        for (const auto& arquivo : fs::directory_iterator(TestStore::installFolder()))
            fs::create_symlink(arquivo.path(), pasta + "/" + arquivo.path().filename().string());
        writeFile(programa(), "#!/bin/sh\necho \"$$ $1 $2\" >> '" + pasta + "/inicios'\nexec '" KEYDESK_BIN "' \"$@\"\n");
        fs::permissions(programa(), fs::perms::owner_all);
        TestStore::setHome(pasta);
    }
    ~InstalacaoContada() { TestStore::setHome(TestStore::installFolder()); }
    InstalacaoContada(const InstalacaoContada&) = delete;
    InstalacaoContada& operator=(const InstalacaoContada&) = delete;

    std::string programa() const { return pasta_ + "/keydesk"; }
    // The starts, a line each: the process and its first two words (the request in Base64).
    std::string inicios() const
    {
        return std::filesystem::exists(pasta_ + "/inicios") ? readFile(pasta_ + "/inicios") : std::string();
    }

private:
    std::string pasta_;
};

std::size_t linhas(const std::string& texto)
{
    return static_cast<std::size_t>(std::count(texto.begin(), texto.end(), '\n'));
}

// What a host printed for its signature: the code and how long the call took.
struct AssinaturaDoHospede {
    unsigned long rv = ~0ul;
    long long ms = -1;
};
AssinaturaDoHospede leAssinatura(const std::string& saida)
{
    AssinaturaDoHospede a;
    std::smatch m;
    if (std::regex_search(saida, m, std::regex("sign rv=0x([0-9a-f]+) ms=([0-9]+)")))
        a = {std::stoul(m[1], nullptr, 16), std::stoll(m[2])};
    return a;
}

// Every file of the store's log folder, one after another.
std::string logsDaLoja()
{
    std::string logs;
    for (const auto& arquivo : std::filesystem::directory_iterator(TestStore::userFolder() + "log"))
        logs += readFile(arquivo.path().string());
    return logs;
}

class ClientesTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim = new KmsSim(semente);
        login = new KmsSimLogin(*sim, "alice", "tok-alice", "refresh-alice");
        login->preAutoriza("c-pin", "1234");
        dir = TestEnvironment::current().tmp() + "/clientes";
        run("mkdir -p " + dir);
        run("openssl x509 -in " + login->certificateFile("k1") + " -noout -pubkey > " + dir + "/publica.pem");
        writeFile(dir + "/mensagem.txt", "contrato de teste\n");
        // The DigestInfo of the message's SHA-256, as a host hands it to CKM_RSA_PKCS.
        const std::vector<unsigned char> digestInfo = sha256DigestInfo(readFile(dir + "/mensagem.txt"));
        writeFile(dir + "/digestinfo.bin", std::string(digestInfo.begin(), digestInfo.end()));
    }
    static void TearDownTestSuite()
    {
        delete login;
        delete sim;
    }

    // An sshd of the test's own on the loopback, its files in the folder, that lets the test's
    // user in with the module's key alone; ended with the test.
    void iniciaSshd(const std::string& pasta);
    // ssh through the module to that sshd, running "echo autenticado", its output in the file: its
    // exit code, 256 + the signal that ended it, or -1 when it ran past two minutes.
    int ssh(const std::string& saida);

    static KmsSim* sim;
    static KmsSimLogin* login;
    static std::string dir;
    std::unique_ptr<Processo> sshd;
    int porta = 0;
    std::string logDoSshd, usuario;
};

KmsSim* ClientesTest::sim = nullptr;
KmsSimLogin* ClientesTest::login = nullptr;
std::string ClientesTest::dir;

void ClientesTest::iniciaSshd(const std::string& pasta)
{
    run("rm -rf " + pasta + " && mkdir -p " + pasta);
    ASSERT_EQ(run("ssh-keygen -q -t ed25519 -N '' -f " + pasta + "/chave-do-servidor"), 0);
    writeFile(pasta + "/authorized_keys", capture("ssh-keygen -i -m PKCS8 -f " + dir + "/publica.pem"));
    // The privilege separation folder the system's sshd expects; the service that would make it
    // does not run here.
    run("mkdir -p /run/sshd && chmod 755 /run/sshd");
    const passwd* conta = ::getpwuid(::geteuid());
    ASSERT_NE(conta, nullptr);
    usuario = conta->pw_name;

    std::string recusas;
    // A free port can be taken between the probe and sshd's bind: another one then.
    for (int tentativa = 0; tentativa < 5 && !sshd; ++tentativa) {
        porta = portaLivre();
        writeFile(pasta + "/sshd_config",
                  "Port " + std::to_string(porta) + "\nListenAddress 127.0.0.1\nHostKey " + pasta +
                      "/chave-do-servidor\nPidFile " + pasta + "/sshd.pid\nAuthorizedKeysFile " + pasta +
                      "/authorized_keys\nStrictModes no\nUsePAM no\nPubkeyAuthentication yes\n"
                      "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                      "PermitRootLogin prohibit-password\nAllowUsers " + usuario +
                      "\nUseDNS no\nLogLevel VERBOSE\n");
        logDoSshd = pasta + "/sshd-" + std::to_string(tentativa) + ".log";
        auto p = std::make_unique<Processo>("/usr/sbin/sshd",
                                            std::vector<std::string>{"-D", "-e", "-f", pasta + "/sshd_config"},
                                            logDoSshd);
        const auto log = [&] { return std::filesystem::exists(logDoSshd) ? readFile(logDoSshd) : std::string(); };
        const std::string ouvindo = esperaNoTexto([&] { return p->terminou() ? "fim" : log(); },
                                                  std::regex("Server listening on 127\\.0\\.0\\.1|fim"),
                                                  std::chrono::seconds(30));
        if (ouvindo.rfind("Server listening", 0) == 0)
            sshd = std::move(p);
        else
            recusas += log();
    }
    ASSERT_TRUE(sshd) << recusas;
}

int ClientesTest::ssh(const std::string& saida)
{
    Processo cliente("ssh",
                 {"-F", "/dev/null", "-I", modulo(), "-o", "IdentityAgent=none", "-o", "NumberOfPasswordPrompts=0",
                  "-o", "PreferredAuthentications=publickey", "-o", "StrictHostKeyChecking=no", "-o",
                  "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=30", "-p", std::to_string(porta), "-l",
                  usuario, "127.0.0.1", "echo", "autenticado"},
                 saida);
    return cliente.espera(std::chrono::minutes(2));
}

} // namespace

// Both files the browser set-up may register: the module and its headless name.
TEST_F(ClientesTest, TheModuleExportsTheEntryPointsAndNothingElse)
{
    for (const std::string& arquivo : {modulo(), std::string(TOKENMOD_HEADLESS_PATH)}) {
        SCOPED_TRACE(arquivo);
        std::istringstream simbolos(capture("nm -D --defined-only " + arquivo + " | awk '{print $3}'"));
        std::string nome;
        int entradas = 0;
        while (simbolos >> nome) {
            EXPECT_EQ(nome.rfind("C_", 0), 0u) << nome;
            ++entradas;
        }
        EXPECT_EQ(entradas, 68);
    }
}

// What the host loads needs nothing of keyhub's, so nothing the host has loaded can stand in for
// it; the module beside it finds keyhub through its own folder.
TEST_F(ClientesTest, TheLoaderNeedsOnlyTheRuntimesAndTheModuleFindsKeyhubBesideItself)
{
    std::istringstream dependencias(
        capture("readelf -d " + modulo() + " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'"));
    const std::regex runtimes("lib(c|m|stdc\\+\\+|gcc_s|dl)\\.so\\.[0-9]+");
    std::string dependencia;
    int n = 0;
    while (dependencias >> dependencia) {
        EXPECT_TRUE(std::regex_match(dependencia, runtimes)) << dependencia;
        ++n;
    }
    EXPECT_GT(n, 0);
    const std::string implementacao = capture("readelf -d " TOKENMOD_MODULO_PATH);
    EXPECT_NE(implementacao.find("$ORIGIN"), std::string::npos);
    EXPECT_NE(implementacao.find("libkeyhub"), std::string::npos);
}

// The process's exit destroys Poco's registry of loggers while a host's thread may still log: no
// library of ours in a host's process looks a logger up in it but through keyhub's own look-up,
// which the linker puts in place of Poco's (their imports name the wrapper, never Poco's).
TEST_F(ClientesTest, EveryLibraryOfOursInAHostLooksLoggersUpThroughKeyhub)
{
    const std::string get = "_ZN4Poco6Logger3getERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
    const std::string root = "_ZN4Poco6Logger4rootEv";
    const std::string keyhub = capture("nm -D --defined-only " KEYHUB_SONAME_PATH);
    EXPECT_NE(keyhub.find(" T __wrap_" + get + "\n"), std::string::npos);
    EXPECT_NE(keyhub.find(" T __wrap_" + root + "\n"), std::string::npos);
    for (const std::string biblioteca : {KEYHUB_WEB_PATH, TOKENMOD_MODULO_PATH, TOKENMOD_PATH, TOKENMOD_HEADLESS_PATH}) {
        SCOPED_TRACE(biblioteca);
        std::istringstream importados(capture("nm -D --undefined-only " + biblioteca + " | awk '{print $2}'"));
        std::string nome;
        while (importados >> nome) {
            EXPECT_NE(nome, get);
            EXPECT_NE(nome, root);
        }
    }
}

TEST_F(ClientesTest, OpenScListsTheKeyWithACertificateAsItsOwnToken)
{
    const std::string slots = capture("pkcs11-tool --module " + modulo() + " --list-slots 2>&1");
    EXPECT_NE(slots.find("token label        : assinatura"), std::string::npos) << slots;
    EXPECT_EQ(slots.find("sem-certificado"), std::string::npos) << slots;
    EXPECT_EQ(slots, capture("pkcs11-tool --module " TOKENMOD_HEADLESS_PATH " --list-slots 2>&1"));
    EXPECT_NE(slots.find("com-pin"), std::string::npos) << slots;

    const std::string objetos = capture("pkcs11-tool --module " + modulo() +
                                        " --token-label assinatura --list-objects 2>&1");
    EXPECT_NE(objetos.find("Certificate Object"), std::string::npos) << objetos;
    EXPECT_NE(objetos.find("Private Key Object; RSA"), std::string::npos) << objetos;
    EXPECT_NE(objetos.find("Public Key Object; RSA 2048 bits"), std::string::npos) << objetos;
    // Certificate, public and private key share one id; the chain certificates have their own.
    const std::string id = "ID:         " + hex("assinatura");
    std::size_t n = 0;
    for (std::size_t p = objetos.find(id + "\n"); p != std::string::npos; p = objetos.find(id + "\n", p + 1))
        ++n;
    EXPECT_EQ(n, 3u) << objetos;
}

// A host that lists the keys loads keyhub, but neither libcurl nor the web transport and the
// network and TLS libraries they bring: they come with the first request. A signature makes one.
TEST_F(ClientesTest, ListingTheKeysLoadsNoLibraryTheModuleDoesNotCall)
{
    const std::string carregadas =
        capture("LD_DEBUG=files pkcs11-tool --module " + modulo() + " --list-slots 2>&1 >/dev/null");
    EXPECT_NE(carregadas.find("file=libkeyhub.so"), std::string::npos) << carregadas;
    for (const char* naoUsada : {"file=libcurl", "/libkeyhub-web.so", "file=libssl", "file=libPocoNet",
                                 "file=libPocoCrypto"})
        EXPECT_EQ(carregadas.find(naoUsada), std::string::npos) << naoUsada;

    const std::string assinando = capture(
        "LD_DEBUG=files pkcs11-tool --module " + modulo() + " --token-label assinatura --sign -m RSA-PKCS --id " +
        hex("assinatura") + " -i " + dir + "/digestinfo.bin -o " + dir + "/carregadas.sig 2>&1");
    EXPECT_NE(assinando.find("/libkeyhub-web.so"), std::string::npos) << assinando;
    EXPECT_EQ(readFile(dir + "/carregadas.sig").size(), 256u);
    EXPECT_EQ(assinando.find("file=libcurl"), std::string::npos);
}

// An installation that lost the web library still lists the keys; a signature fails with an
// error the host can show, and the log says why.
TEST_F(ClientesTest, WithoutTheWebLibraryASignatureFailsCleanly)
{
    namespace fs = std::filesystem;
    const std::string pasta = dir + "/sem-web";
    fs::create_directories(pasta);
    fs::copy_file(fs::canonical(KEYHUB_SONAME_PATH), pasta + "/" + fs::path(KEYHUB_SONAME_PATH).filename().string(),
                  fs::copy_options::overwrite_existing);
    const std::string ambiente = "LD_LIBRARY_PATH=" + pasta + " ";
    EXPECT_EQ(capture(ambiente + "pkcs11-tool --module " + modulo() + " --list-slots 2>&1"),
              capture("pkcs11-tool --module " + modulo() + " --list-slots 2>&1"));
    const std::string saida = dir + "/sem-web.txt";
    EXPECT_EQ(run(ambiente + "pkcs11-tool --module " + modulo() + " --token-label assinatura --sign -m RSA-PKCS --id " +
                  hex("assinatura") + " -i " + dir + "/digestinfo.bin -o " + dir + "/sem-web.sig > " + saida +
                  " 2>&1"),
              1);
    EXPECT_NE(readFile(saida).find("PKCS11 function C_Sign"), std::string::npos) << readFile(saida);
    EXPECT_NE(logsDaLoja().find("sem-web/libkeyhub-web.so"), std::string::npos);
}

// A signature the service made over other data (a front of it that paired the request with
// another's answer) reaches the host as a device error with nothing in its buffer; the service
// counted the one request and got no second; the log names the key. The host's next signature
// is handed on. (pkcs11-tool, refused, signs again in parts: a new operation of its own.)
TEST_F(ClientesTest, ASignatureOverOtherDataIsADeviceErrorAndNothingIsHandedOn)
{
    const std::string dados = readFile(dir + "/digestinfo.bin");
    ModuloCarregado m;
    ASSERT_NO_FATAL_FAILURE(m.abre(0, 2));
    ASSERT_EQ(m.iniciaAssinatura(), CKR_OK);
    const int antes = KmsSimLogin::assinaturasNoServico(*sim);
    sim->injectFault(R"({"path":"/kms/rest/v1/chaves/k1/assinaturas","method":"POST","action":"otherData"})");
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::PKCS11::KmsPkcs11Session::sign"));
    std::vector<unsigned char> assinatura;
    CK_ULONG tamanho = 0;

    EXPECT_EQ(m.assina(dados, &assinatura, 256, &tamanho), CKR_DEVICE_ERROR);

    log->detach();
    EXPECT_EQ(assinatura, std::vector<unsigned char>(256, 0));
    EXPECT_EQ(KmsSimLogin::assinaturasNoServico(*sim), antes + 1);
    const auto linhas = log->lines();
    EXPECT_TRUE(std::any_of(linhas.begin(), linhas.end(), [](const std::string& l) {
        return l.rfind("Assinatura do serviço não conferida com a chave assinatura (k1): nenhuma assinatura entregue", 0)
               == 0;
    })) << (linhas.empty() ? std::string() : linhas.front());

    ASSERT_EQ(m.iniciaAssinatura(), CKR_OK);
    ASSERT_EQ(m.assina(dados, &assinatura, 256, &tamanho), CKR_OK);
    writeFile(dir + "/outros-dados.sig", std::string(assinatura.begin(), assinatura.end()));
    EXPECT_EQ(run("openssl dgst -sha256 -verify " + dir + "/publica.pem -signature " + dir + "/outros-dados.sig " + dir +
                  "/mensagem.txt"),
              0);
}

TEST_F(ClientesTest, OpenScSignsAndOpensslVerifies)
{
    const int antes = KmsSimLogin::assinaturasNoServico(*sim);
    ASSERT_EQ(run("pkcs11-tool --module " + modulo() + " --token-label assinatura --sign -m RSA-PKCS --id " +
                  hex("assinatura") + " -i " + dir + "/digestinfo.bin -o " + dir + "/assinatura.bin"),
              0);
    EXPECT_EQ(run("openssl dgst -sha256 -verify " + dir + "/publica.pem -signature " + dir +
                  "/assinatura.bin " + dir + "/mensagem.txt"),
              0);
    EXPECT_EQ(KmsSimLogin::assinaturasNoServico(*sim), antes + 1);

    // 39 bytes are no digest this module knows: they are signed exactly as given.
    writeFile(dir + "/39.bin", std::string(39, '\x5a'));
    ASSERT_EQ(run("pkcs11-tool --module " + modulo() + " --token-label assinatura --sign -m RSA-PKCS -i " +
                  dir + "/39.bin -o " + dir + "/39.sig"),
              0);
    EXPECT_EQ(capture("openssl pkeyutl -verifyrecover -pubin -inkey " + dir + "/publica.pem -in " + dir +
                      "/39.sig"),
              std::string(39, '\x5a'));
}

// OpenSC's self test opens a read-write session, as the OpenSSH tools do: the token takes it as
// a read-only one, and the test's signatures verify. The token signs with RSA-PKCS alone, which
// it does not call a hardware mechanism, so the self test is told to use it all the same.
TEST_F(ClientesTest, OpenScSelfTestSignsOnAReadWriteSession)
{
    const int antes = KmsSimLogin::assinaturasNoServico(*sim);
    const std::string saida = dir + "/autoteste.txt";
    EXPECT_EQ(run("pkcs11-tool --module " + modulo() + " --token-label assinatura --test --allow-sw > " + saida +
                  " 2>&1"),
              0);
    const std::string teste = readFile(saida);
    EXPECT_NE(teste.find("all 4 signature functions seem to work"), std::string::npos) << teste;
    EXPECT_NE(teste.find("RSA-PKCS: OK"), std::string::npos) << teste;
    EXPECT_NE(teste.find("No errors"), std::string::npos) << teste;
    EXPECT_GT(KmsSimLogin::assinaturasNoServico(*sim), antes);

    const std::string mecanismos = capture("pkcs11-tool --module " + modulo() +
                                           " --token-label assinatura --list-mechanisms 2>&1");
    EXPECT_NE(mecanismos.find("RSA-PKCS, keySize={1024,4096}, sign"), std::string::npos) << mecanismos;
    EXPECT_EQ(mecanismos.find("SHA256"), std::string::npos) << mecanismos;
    EXPECT_EQ(mecanismos.find("PSS"), std::string::npos) << mecanismos;
}

TEST_F(ClientesTest, SshKeygenPrintsTheKeysPublicKey)
{
    const std::string publica = capture("ssh-keygen -i -m PKCS8 -f " + dir + "/publica.pem");
    ASSERT_EQ(publica.rfind("ssh-rsa ", 0), 0u) << publica;
    const std::string saida = capture("ssh-keygen -D " + modulo() + " 2>&1");
    // Each key as "<type> <base64> <label>".
    EXPECT_NE(saida.find(publica.substr(0, publica.find_last_not_of("\n") + 1) + " assinatura\n"), std::string::npos)
        << saida;
    EXPECT_EQ(saida.find("sem-certificado"), std::string::npos) << saida;
}

// ssh logs in to an sshd of the test's own on the loopback, as the test's user, with the key
// the module offers; the pre-authorisation signs without a dialog. (In batch mode ssh skips every
// token that asks for a login; this one takes the login on its own path, so nothing is typed.)
TEST_F(ClientesTest, SshAuthenticatesToAnSshdWithTheKey)
{
    ASSERT_NO_FATAL_FAILURE(iniciaSshd(dir + "/ssh"));
    const int antes = KmsSimLogin::assinaturasNoServico(*sim);
    const std::string saida = dir + "/ssh/ssh.txt";
    EXPECT_EQ(ssh(saida), 0) << readFile(saida) << readFile(logDoSshd);
    EXPECT_NE(readFile(saida).find("autenticado\n"), std::string::npos) << readFile(saida);
    EXPECT_NE(readFile(logDoSshd).find("Accepted publickey for " + usuario), std::string::npos)
        << readFile(logDoSshd);
    EXPECT_EQ(KmsSimLogin::assinaturasNoServico(*sim), antes + 1);
    EXPECT_NE(sshd->termina(std::chrono::seconds(30)), -1);
}

// The account's access token has expired and the portal answers its renewal only after ssh's
// signature stopped waiting: the signature fails with no window, ssh fails the authentication
// and exits on its own (without C_Finalize); the renewal's own process stores the portal's
// answer after ssh is gone, and the next ssh logs in with it, with no refresh token refused and
// no password asked.
TEST_F(ClientesTest, AnSshThatGivesUpOnASlowRenewalLeavesTheNextSshTheLogin)
{
    using namespace std::chrono;
    const std::string pasta = dir + "/ssh-renovacao";
    ASSERT_NO_FATAL_FAILURE(iniciaSshd(pasta));
    GuiStandIn gui(TestStore::installFolder());
    const std::size_t dialogosAntes = gui.requests().size(), renovacoes = pedidosDeToken(*sim),
                      recusas = recusasDeToken(*sim);
    const std::string gasto = Qor::KMS::Conf::VudIvaConf::getInstance().tokenUsuario("alice").getRefreshToken();
    // Every process's caller stops waiting for a renewal at 30 s, or at the portal client's
    // time-out when longer: the portal answers some seconds after that.
    const seconds prazo = std::max(seconds(30), seconds(Qor::KMS::Conf::VudIvaConf::getInstance().getWSTimeout()));
    const seconds atraso = prazo + seconds(6);
    ASSERT_EQ(sim->request("POST", "/_sim/expire-tokens", R"({"username":"alice"})").status, 200);
    sim->injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                        "action": "delay", "delayMs": )" + std::to_string(milliseconds(atraso).count()) +
                     R"(, "count": 1})");

    const auto inicio = steady_clock::now();
    const std::string recusado = pasta + "/recusado.txt";
    // The module answers the signature with an error; ssh's own exit status after a failed
    // authentication follows, not a signal.
    EXPECT_EQ(ssh(recusado), 255) << readFile(recusado);
    EXPECT_NE(readFile(recusado).find("signing failed"), std::string::npos) << readFile(recusado);
    const auto chamada = duration_cast<milliseconds>(steady_clock::now() - inicio);
    EXPECT_EQ(sim->faultsQueued(), 0) << "the renewal never reached the portal";
    EXPECT_LT(chamada, atraso) << readFile(recusado);
    EXPECT_EQ(readFile(logDoSshd).find("Accepted publickey"), std::string::npos) << readFile(logDoSshd);
    EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));

    ASSERT_TRUE(pollUntil([&] {
        return Qor::KMS::Conf::VudIvaConf::getInstance().tokenUsuario("alice").getRefreshToken() != gasto;
    }));
    const auto renovada = duration_cast<milliseconds>(steady_clock::now() - inicio);
    // One grant went to the portal: the renewal's own, none from ssh's process.
    EXPECT_EQ(pedidosDeToken(*sim) - renovacoes, 1u);
    std::cout << "ssh ms=" << chamada.count() << " exit; renewal stored ms=" << renovada.count()
              << " (portal delay ms=" << milliseconds(atraso).count() << ")" << std::endl;

    const int assinaturas = KmsSimLogin::assinaturasNoServico(*sim);
    const std::string autenticado = pasta + "/autenticado.txt";
    EXPECT_EQ(ssh(autenticado), 0) << readFile(autenticado) << readFile(logDoSshd);
    EXPECT_NE(readFile(autenticado).find("autenticado\n"), std::string::npos) << readFile(autenticado);
    EXPECT_NE(readFile(logDoSshd).find("Accepted publickey for " + usuario), std::string::npos)
        << readFile(logDoSshd);
    EXPECT_EQ(KmsSimLogin::assinaturasNoServico(*sim), assinaturas + 1);
    // The next ssh renews with the refresh token that grant stored (the store keeps no access
    // token): two grants in all, neither refused, and no password login.
    EXPECT_EQ(pedidosDeToken(*sim) - renovacoes, 2u);
    EXPECT_EQ(recusasDeToken(*sim), recusas);
    EXPECT_EQ(gui.requests().size(), dialogosAntes) << ::testing::PrintToString(dialogos(gui));
}

TEST_F(ClientesTest, GnuTlsListsCertificateAndKeys)
{
    const std::string saida = capture("p11tool --provider " + modulo() +
                                      " --list-all 'pkcs11:token=assinatura' 2>&1");
    EXPECT_NE(saida.find("Type: X.509 Certificate"), std::string::npos) << saida;
    EXPECT_NE(saida.find("Type: Private key (RSA-2048)"), std::string::npos) << saida;
    EXPECT_NE(saida.find("Type: Public key (RSA-2048)"), std::string::npos) << saida;
    EXPECT_NE(saida.find("Label: assinatura"), std::string::npos) << saida;
}

TEST_F(ClientesTest, NssAddsTheModuleAndSeesTheCertificate)
{
    const std::string db = "sql:" + dir + "/nss";
    run("rm -rf " + dir + "/nss && mkdir -p " + dir + "/nss");
    ASSERT_EQ(run("certutil -N -d " + db + " --empty-password < /dev/null"), 0);
    ASSERT_EQ(run("modutil -force -dbdir " + db + " -add tokenmod -libfile " + modulo() + " < /dev/null"), 0);
    const std::string saida = capture("certutil -L -d " + db + " -h all < /dev/null 2>&1");
    EXPECT_NE(saida.find("assinatura:"), std::string::npos) << saida;
}

TEST_F(ClientesTest, OpensslEngineSignsThroughTheModule)
{
    const std::string conf = dir + "/openssl-pkcs11.cnf";
    writeFile(conf, "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
                    "[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = " + modulo() + "\ninit = 0\n");
    ASSERT_EQ(run("OPENSSL_CONF=" + conf + " openssl pkeyutl -engine pkcs11 -sign -keyform engine "
                  "-inkey 'pkcs11:token=assinatura;type=private' -in " + dir + "/digestinfo.bin -out " +
                  dir + "/engine.sig"),
              0);
    EXPECT_EQ(run("openssl dgst -sha256 -verify " + dir + "/publica.pem -signature " + dir +
                  "/engine.sig " + dir + "/mensagem.txt"),
              0);
}

// A host may load, use and unload the module again and again: nothing of it may stay behind.
TEST_F(ClientesTest, AHundredLoadSignUnloadCyclesLeaveNoThread)
{
    const int antes = KmsSimLogin::assinaturasNoServico(*sim);
    const std::string saida = capture(std::string(PKCS11_HOST) + " " + modulo() + " 100 " + dir +
                                      "/digestinfo.bin " + dir + "/ciclos.sig");
    EXPECT_EQ(saida, "cycles=100 threads=1\n");
    EXPECT_EQ(run("openssl dgst -sha256 -verify " + dir + "/publica.pem -signature " + dir +
                  "/ciclos.sig " + dir + "/mensagem.txt"),
              0);
    // Each cycle asks the length first: that costs no request.
    EXPECT_EQ(KmsSimLogin::assinaturasNoServico(*sim), antes + 100);

    // A host that forgets C_Finalize before unloading leaves no thread either.
    EXPECT_EQ(capture(std::string(PKCS11_HOST) + " " + modulo() + " 3 " + dir + "/digestinfo.bin " + dir +
                      "/sem-finalizar.sig --no-finalize"),
              "cycles=3 threads=1\n");
}

// A host whose threads call C_Initialize and C_Finalize at once is told the state they leave:
// after a C_Finalize answered CKR_OK the module is finalised unless the C_Initialize then
// answered CKR_OK, and C_Initialize never answers a code the standard does not give it.
TEST_F(ClientesTest, AnInitializeAndAFinalizeAtOnceLeaveTheStateTheirAnswersTell)
{
    const int rc = run(std::string(PKCS11_HOST) + " " + modulo() + " --initialize-against-finalize 2000 > " +
                       dir + "/corrida.txt 2>&1");
    const std::string saida = readFile(dir + "/corrida.txt");
    EXPECT_EQ(rc, 0) << saida;
    EXPECT_NE(saida.find("rounds=2000 inconsistent=0\n"), std::string::npos) << saida;
}

// Without a pre-authorisation the user is asked for the PIN; the slots keep what they sign
// with, though the listing that built them is gone.
TEST_F(ClientesTest, AKeyWithoutPreAuthorisationSignsWithThePinTheUserGives)
{
    GuiStandIn gui;
    gui.answer("signPIN", GuiStandIn::Answer::lines({"0", GuiStandIn::pinLine("4321"), "Contrato", "0"}));
    std::vector<unsigned char> assinatura;
    {
        ModuloCarregado m;
        ASSERT_NO_FATAL_FAILURE(m.abre(1, 2));
        ASSERT_EQ(m.iniciaAssinatura(), CKR_OK);
        CK_ULONG tamanho = 0;
        EXPECT_EQ(m.assina(readFile(dir + "/digestinfo.bin"), &assinatura, 256, &tamanho), CKR_OK);
        EXPECT_EQ(tamanho, 256u);
        ASSERT_EQ(gui.requests().size(), 1u);
        EXPECT_EQ(gui.requests()[0].word, "signPIN");
    }
    writeFile(dir + "/pin.sig", std::string(assinatura.begin(), assinatura.end()));
    run("openssl x509 -in " + login->certificateFile("k3") + " -noout -pubkey > " + dir + "/publica-k3.pem");
    EXPECT_EQ(run("openssl dgst -sha256 -verify " + dir + "/publica-k3.pem -signature " + dir +
                  "/pin.sig " + dir + "/mensagem.txt"),
              0);
}

// The same key signed from a host with no screen (an SSH session, a job): the manager cannot
// show the PIN's window, so nobody could be asked. The host is told the signature was
// cancelled, as for a user who gave no PIN, not a device's fault; the log says why.
TEST_F(ClientesTest, AKeyWithoutPreAuthorisationSignedWithoutAScreenIsCancelled)
{
    const ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    Qor::KMS::Plugin::setGuiAppPath(KEYDESK_BIN);
    {
        ModuloCarregado m;
        ASSERT_NO_FATAL_FAILURE(m.abre(1, 2));
        ASSERT_EQ(m.iniciaAssinatura(), CKR_OK);
        Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Plugin::Gui::obterValorGuiViaProcesso"));
        std::vector<unsigned char> assinatura;
        CK_ULONG tamanho = 0;
        EXPECT_EQ(m.assina(readFile(dir + "/digestinfo.bin"), &assinatura, 256, &tamanho), CKR_FUNCTION_CANCELED);
        log->detach();
        const auto linhas = log->lines();
        EXPECT_TRUE(std::any_of(linhas.begin(), linhas.end(), [](const std::string& l) {
            return l.find("nenhuma janela pôde ser mostrada") != std::string::npos;
        })) << (linhas.empty() ? std::string("nothing logged") : linhas.front());
    }
    Qor::KMS::Plugin::setGuiAppPath("");
}

// The same from hosts that leave no exit code to read: ssh's handler reaps every child, a
// server ignores SIGCHLD. Whatever the host does with its children, the user who could not be
// asked is told as cancelled, the manager started once for the signature; and the log says why,
// also where the host ends at once through _exit, as ssh does when its authentication fails.
TEST_F(ClientesTest, WithoutAScreenEveryHostIsToldCancelledAfterOneDialogStart)
{
    const ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    for (const char* modo : {"reap", "reap-exit", "ignore", "default"}) {
        SCOPED_TRACE(modo);
        InstalacaoContada instalacao(dir + "/contada-" + modo);
        const std::string saida = dir + "/sem-tela-" + modo + ".txt";
        Processo host(HOSPEDE_DOS_FILHOS, {modulo(), "1", dir + "/digestinfo.bin", modo}, saida);
        ASSERT_EQ(host.espera(std::chrono::minutes(2)), 0) << readFile(saida);
        EXPECT_EQ(leAssinatura(readFile(saida)).rv, CKR_FUNCTION_CANCELED) << readFile(saida);
        EXPECT_EQ(linhas(instalacao.inicios()), 1u) << instalacao.inicios();
        std::istringstream logs(logsDaLoja());
        std::size_t ditos = 0;
        const std::string doHost = "(" + std::to_string(host.pid()) + "/";
        for (std::string l; std::getline(logs, l);)
            ditos += l.find(doHost) != std::string::npos && l.find("nenhuma janela pôde ser mostrada") != std::string::npos;
        EXPECT_EQ(ditos, 1u) << logsDaLoja();
    }
}

// A failure the user would be asked about (the service's connection lost: try again?) while no
// question can be asked: the host is told the failure's own code, not a cancel nobody chose.
TEST_F(ClientesTest, AConnectionLostWithoutAScreenIsToldAsTheDevicesFault)
{
    const ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    for (const char* modo : {"default", "reap", "ignore"}) {
        SCOPED_TRACE(modo);
        InstalacaoContada instalacao(dir + "/contada-conexao-" + modo);
        sim->injectFault(
            R"({"path": "/kms/rest/v1/chaves/k1/assinaturas", "method": "POST", "action": "drop", "count": 5})");
        const std::string saida = dir + "/sem-tela-conexao-" + modo + ".txt";
        Processo host(HOSPEDE_DOS_FILHOS, {modulo(), "0", dir + "/digestinfo.bin", modo}, saida);
        const int codigo = host.espera(std::chrono::minutes(2));
        sim->clearFaults();
        ASSERT_EQ(codigo, 0) << readFile(saida);
        EXPECT_EQ(leAssinatura(readFile(saida)).rv, CKR_DEVICE_ERROR) << readFile(saida);
        // The question it would have asked: try again?
        EXPECT_EQ(linhas(instalacao.inicios()), 1u) << instalacao.inicios();
    }
}

// A screen whose server takes the connection and never answers (a stopped server, a forwarding
// whose far end is gone), locally or over TCP: the signature is answered within its deadline
// as one nobody could be asked about, and the manager's log says which screen did not answer.
TEST_F(ClientesTest, AScreenThatNeverAnswersEndsTheSignatureWithinItsDeadline)
{
    for (const auto via : {DisplayMudo::Via::Local, DisplayMudo::Via::Tcp}) {
        DisplayMudo mudo(via);
        ASSERT_FALSE(mudo.display().empty());
        SCOPED_TRACE(mudo.display());
        const ScopedEnv tela({{"DISPLAY", mudo.display()}, {"WAYLAND_DISPLAY", std::nullopt}});
        InstalacaoContada instalacao(dir + "/contada-mudo");
        const std::string saida = dir + "/tela-muda.txt";
        Processo host(HOSPEDE_DOS_FILHOS, {modulo(), "1", dir + "/digestinfo.bin", "default"}, saida);
        // The signature's deadline: a caller's wait for the service.
        ASSERT_EQ(host.espera(std::chrono::seconds(30)), 0) << readFile(saida);
        EXPECT_EQ(leAssinatura(readFile(saida)).rv, CKR_FUNCTION_CANCELED) << readFile(saida);
        EXPECT_EQ(linhas(instalacao.inicios()), 1u) << instalacao.inicios();
        EXPECT_NE(logsDaLoja().find("Tela DISPLAY=" + mudo.display() + " não respondeu"), std::string::npos);
    }
}

// The sequence hosts use to size the buffer: the length, a buffer too small, the signature.
// The operation ends with it: a fourth call starts nothing at the service.
TEST_F(ClientesTest, ASignatureEndsItsOperationAndCostsOneRequest)
{
    const int antes = KmsSimLogin::assinaturasNoServico(*sim);
    const std::string dados = readFile(dir + "/digestinfo.bin");
    ModuloCarregado m;
    ASSERT_NO_FATAL_FAILURE(m.abre(0, 2));
    ASSERT_EQ(m.iniciaAssinatura(), CKR_OK);
    std::vector<unsigned char> assinatura;
    CK_ULONG tamanho = 0;
    EXPECT_EQ(m.assina(dados, nullptr, 0, &tamanho), CKR_OK);
    EXPECT_EQ(tamanho, 256u);
    EXPECT_EQ(m.assina(dados, &assinatura, 1, &tamanho), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tamanho, 256u);
    ASSERT_EQ(m.assina(dados, &assinatura, 256, &tamanho), CKR_OK);
    EXPECT_EQ(tamanho, 256u);
    std::vector<unsigned char> quarta;
    EXPECT_EQ(m.assina(dados, &quarta, 256, &tamanho), CKR_OPERATION_NOT_INITIALIZED);
    writeFile(dir + "/sequencia.sig", std::string(assinatura.begin(), assinatura.end()));
    EXPECT_EQ(run("openssl dgst -sha256 -verify " + dir + "/publica.pem -signature " + dir +
                  "/sequencia.sig " + dir + "/mensagem.txt"),
              0);

    // A second signature, answered after the calls above, shows every request they made.
    ASSERT_EQ(m.iniciaAssinatura(), CKR_OK);
    ASSERT_EQ(m.assina(dados, &assinatura, 256, &tamanho), CKR_OK);
    EXPECT_TRUE(pollUntil([&] { return KmsSimLogin::assinaturasNoServico(*sim) >= antes + 2; }));
    EXPECT_EQ(KmsSimLogin::assinaturasNoServico(*sim), antes + 2);
}

// Every entry point against the standard's return codes, through the module as hosts load it.
TEST_F(ClientesTest, EveryEntryPointAnswersTheStandardsCodes)
{
    std::string saida;
    const int rc = run(std::string(PKCS11_HOST) + " " + modulo() + " --table " + dir +
                       "/digestinfo.bin > " + dir + "/tabela.txt 2>&1");
    saida = readFile(dir + "/tabela.txt");
    EXPECT_EQ(rc, 0) << saida;
    EXPECT_NE(saida.find(" failures=0\n"), std::string::npos) << saida;
}
