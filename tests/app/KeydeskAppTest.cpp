#include "DisplayMudo.h"
#include "GuiWords.h"
#include "KeydeskRun.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "Poll.h"
#include "ScopedEnv.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/Conf/SessaoDaThread.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/KeydeskApp.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>
#include <Qor/KMS/Util.h>
#include <Qor/KMS/VinculoPolitica.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/ProcessRunner.h>

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/Task.h>
#include <Poco/TaskManager.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>

#include <cctype>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
        // Letter case is ignored.
        {{"/GUI", request("NADA")}, {}, 0, "gui"},
        // The version check needs no window of its own; its flag travels without Base64.
        {{"/gui", b64("atualizacao F")}, {}, 0, "gui"},
        {{"/kspRemoveAll"}, {}, 0, "kspRemoveAllCerts"},
        // A word that is neither an option nor an option's value is refused, not ignored.
        {{"palavra", "/kspRemoveAll"}, {}, 78, ""},
        // A leading part that fits one option only, with ":" and with the next word.
        {{"/userL:x", "/removeUser", "/silence"}, {}, 70, "removeUser"},
        {{"/removeUser", "/silence"}, {}, 64, "removeUser"},
        {{"/removeUser", "/silence"}, {{"QOR_KMS_USER_LOGIN", "ana"}}, 70, "removeUser"},
        {{"/signAuthToken:x", "/addAuthCert", "/silence"}, {}, 64, "addAuthCert"},
        {{"/signAuthToken=x", "/uuidCertificate", "k", "/token", "t", "/addAuthCert", "/silence"}, {}, 70, "addAuthCert"},
        {{"/removeAuthToken", "/silence"}, {}, 64, "removeAuthToken"},
        // A value may begin with "-" or with a "/" that names no option, or be empty.
        {{"/userLogin", "-ana", "/removeUser", "/silence"}, {}, 70, "removeUser"},
        {{"/userLogin", "/home/ana", "/removeUser", "/silence"}, {}, 70, "removeUser"},
        {{"/userLogin", "/", "/removeUser", "/silence"}, {}, 70, "removeUser"},
        {{"/userLogin=", "/removeUser", "/silence"}, {}, 64, "removeUser"},
        // A value that names an option is that option's value gone missing.
        {{"/userLogin", "/removeUser", "/silence"}, {}, 78, ""},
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

// A script that reads nothing of the output: a command-line mode whose option value looks
// like "/gui" is no dialog process, so it is not ended as one whose caller went away.
TEST_F(KeydeskAppTest, AnOptionValueLikeGuiMakesNoDialogProcess)
{
    ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/password:/g", "/addUser", "/silence"}, {"/token=/GUI", "/addUser", "/silence"}}) {
        SCOPED_TRACE(args.at(0));
        Poco::Pipe saida;
        Poco::ProcessHandle processo = Poco::Process::launch(keydeskBinary(), args, nullptr, &saida, nullptr);
        saida.close(Poco::Pipe::CLOSE_READ);
        int codigo = -1;
        if (!pollUntil([&] { return (codigo = processo.tryWait()) != -1; }, std::chrono::seconds(60))) {
            Poco::Process::kill(processo);
            processo.wait();
        }
        KeydeskRun r;
        r.log = keydeskLog(processo.id());
        EXPECT_EQ(70, codigo) << r.log;
        EXPECT_EQ("addUser", r.mode());
    }
}

// "/gui" makes a dialog process only as the first word, where keyhub puts it and where the
// start-up looks for it; in any other place it is an option error, not a dialog run without
// the dialog's start-up.
TEST_F(KeydeskAppTest, GuiAfterTheFirstWordIsAnOptionError)
{
    ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/silence", "/gui", request("NADA")}, {"palavra", "/GUI:" + request("NADA")},
          {"/password", "x", "/g=" + request("NADA")},
          // A first word that would name "/gui" once expanded is read as typed.
          {"${application.argv[2]}", "/gui", request("NADA")},
          {"${application.argv[3]}", "palavra", "/gui:" + request("NADA")}}) {
        SCOPED_TRACE(args.at(1));
        const KeydeskRun r = runKeydesk(args);
        EXPECT_EQ(78, r.exitCode) << r.log;
        EXPECT_EQ("", r.mode());
        EXPECT_EQ("", r.output);
    }
}

// An option error of `args`, read as a user sees it: exit code 78, `text` as the error's whole line
// in the log and on the terminal, and no letter of `secrets` there or on standard output. The
// terminal is a pipe the test has filled: the process stays at its error text, alive, until the
// test reads the pipe, so its words are read while it still has them: every one overwritten.
void expectOptionError(const std::vector<std::string>& args, const std::string& text,
                       const std::vector<std::string>& secrets = {"SECRET"})
{
    Poco::Pipe erro, saida;
    std::size_t cheio = 0;
    {
        const int fd = erro.writeHandle();
        const int flags = ::fcntl(fd, F_GETFL);
        ASSERT_EQ(0, ::fcntl(fd, F_SETFL, flags | O_NONBLOCK));
        const std::string bloco(4096, '.');
        for (ssize_t n; (n = ::write(fd, bloco.data(), bloco.size())) > 0;)
            cheio += static_cast<std::size_t>(n);
        ASSERT_EQ(0, ::fcntl(fd, F_SETFL, flags));
    }
    Poco::ProcessHandle processo = Poco::Process::launch(keydeskBinary(), args, nullptr, &saida, &erro);
    erro.close(Poco::Pipe::CLOSE_WRITE);
    saida.close(Poco::Pipe::CLOSE_WRITE);
    const std::string proc = "/proc/" + std::to_string(processo.id());
    // Every option error names the word's position.
    EXPECT_TRUE(pollUntil([&] { return keydeskLog(processo.id()).find(" (palavra ") != std::string::npos; },
                          std::chrono::seconds(120)))
        << keydeskLog(processo.id());
    EXPECT_NE(std::string::npos, keydeskLog(processo.id()).find(") " + text + "\n")) << keydeskLog(processo.id());
    const std::string palavras = readFile(proc + "/cmdline");
    const std::string estado = readFile(proc + "/stat");
    EXPECT_EQ(std::string::npos, estado.find(") Z ")) << "read after the process ended: " << estado;
    std::vector<std::string> lidas;
    std::istringstream leitor(palavras);
    for (std::string palavra; std::getline(leitor, palavra, '\0');)
        lidas.push_back(palavra);
    ASSERT_EQ(args.size() + 1, lidas.size()) << palavras;
    EXPECT_NE(std::string::npos, lidas[0].find("keydesk")) << palavras;
    for (std::size_t i = 0; i < args.size(); ++i)
        EXPECT_EQ(std::string(args[i].size(), '*'), lidas[i + 1]) << palavras;

    std::string terminal, saidaPadrao;
    Poco::PipeInputStream leErro(erro), leSaida(saida);
    Poco::StreamCopier::copyToString(leErro, terminal);
    Poco::StreamCopier::copyToString(leSaida, saidaPadrao);
    EXPECT_EQ(78, processo.wait());
    terminal.erase(0, cheio);
    EXPECT_EQ("keydesk: " + text + "\n", terminal);
    EXPECT_EQ("", saidaPadrao);
    const std::string log = keydeskLog(processo.id());
    for (const std::string& segredo : secrets)
        for (const std::string& texto : {terminal, saidaPadrao, log})
            EXPECT_EQ(std::string::npos, texto.find(segredo)) << texto;
}

std::string commandLine(const std::vector<std::string>& args)
{
    std::string linha;
    for (const auto& a : args)
        linha += a + " ";
    return linha;
}

const std::string kUnknown = "Unknown option specified";
const std::string kLooseWord = "Palavra que não é opção nem valor de opção (as opções começam com \"/\")";

// A mistyped option names the option only, as a whole option name the word begins with: the
// value it carries, a secret as often as not, reaches neither the log nor the terminal, whatever
// separates it from the name or when nothing does; a word that is no option at all
// ("--password=x", a value in the wrong place) is refused the same way. The process's words are
// wiped before it ends.
TEST_F(KeydeskAppTest, AMistypedOptionNamesTheOptionAndNeverItsValue)
{
    ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    const std::string desconhecida = kUnknown + ": ";
    const std::string solta = kLooseWord;
    const std::string guiDepois = "\"/gui\" só é aceito como a primeira palavra da linha de comando";
    const struct {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        // A leading part of a name only: the first letters of a value as well.
        {{"/passwrd:SECRET"}, kUnknown + " (palavra 1)"},
        {{"/pasword=SECRET"}, kUnknown + " (palavra 1)"},
        {{"/tokn:SECRET"}, kUnknown + " (palavra 1)"},
        {{"/addUser", "/userLogin", "u", "/passwordx:SECRET"}, desconhecida + "password... (palavra 4)"},
        {{"/s:SECRET"}, "Ambiguous option specified (palavra 1)"},
        {{"/signAuthTok:SECRET"}, "Ambiguous option specified (palavra 1)"},
        // Any other separator, or none: the name is cut where the whole name ends.
        {{"/password;SECRET"}, desconhecida + "password... (palavra 1)"},
        {{"/password-SECRET"}, desconhecida + "password... (palavra 1)"},
        {{"/password.SECRET"}, desconhecida + "password... (palavra 1)"},
        {{"/passwordSECRET"}, desconhecida + "password... (palavra 1)"},
        {{"/password SECRET"}, desconhecida + "password... (palavra 1)"},
        {{"/password\tSECRET"}, desconhecida + "password... (palavra 1)"},
        {{"/PASSWORD,SECRET"}, desconhecida + "PASSWORD... (palavra 1)"},
        {{"/passwSECRET"}, kUnknown + " (palavra 1)"},
        {{"/p;SECRET"}, kUnknown + " (palavra 1)"},
        {{"/passwrd\nSECRET"}, kUnknown + " (palavra 1)"},
        {{"/token,SECRET"}, desconhecida + "token... (palavra 1)"},
        {{"/signAuthToken;SECRET"}, desconhecida + "signAuthToken... (palavra 1)"},
        {{"/signAuthTokenUuidSECRET"}, desconhecida + "signAuthTokenUuid... (palavra 1)"},
        {{"/userLogin;SECRET"}, desconhecida + "userLogin... (palavra 1)"},
        {{"/silence:SECRET"}, "Unexpected option argument: silence... (palavra 1)"},
        // Given twice, the secret in the first: every word is wiped.
        {{"/password:SECRET", "/password:x"}, "Option must not be given more than once: password... (palavra 2)"},
        {{"/token", "SECRET", "/TOKEN", "x"}, "Option must not be given more than once: TOKEN (palavra 3)"},
        // Words of another convention, and a value with no option before it.
        {{"--password=SECRET"}, solta + " (palavra 1)"},
        {{"-password", "SECRET"}, solta + " (palavra 1)"},
        {{"-p", "SECRET"}, solta + " (palavra 1)"},
        {{"--token", "SECRET"}, solta + " (palavra 1)"},
        {{"password=SECRET"}, solta + " (palavra 1)"},
        {{"/addUser", "/userLogin", "u", "SECRET"}, solta + " (palavra 4)"},
        // "/gui" after the first word is named by its own word, its value glued or the next word.
        {{"/addUser", "/gui:SECRET"}, guiDepois + " (palavra 2)"},
        {{"/addUser", "/gui", "SECRET"}, guiDepois + " (palavra 2)"},
        {{"/addUser", "/userLogin", "u", "/G", "SECRET"}, guiDepois + " (palavra 4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(commandLine(c.args));
        expectOptionError(c.args, c.text);
    }
}

// The words an option error shows are never a value's, whatever the value begins with: a "/"
// word shows the longest whole option name it begins with and nothing past it, a word without
// "/" its position alone, though it begins with an option name (a user's value often does).
TEST_F(KeydeskAppTest, AnOptionErrorShowsNoLetterOfAValue)
{
    ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    const std::vector<std::string> conta = {"/addUser", "/silence", "/userLogin", "demo"};
    const auto depois = [&](std::vector<std::string> resto) {
        std::vector<std::string> args = conta;
        args.insert(args.end(), resto.begin(), resto.end());
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        std::string text;
        std::vector<std::string> secrets;
    };
    std::vector<Case> cases = {
        // The "/password" forgotten, or a blank after its ":".
        {depois({"Guilherme1990"}), kLooseWord + " (palavra 5)", {"Guilherme1990", "Gui..."}},
        {depois({"Login@2024"}), kLooseWord + " (palavra 5)", {"Login@2024", "Login..."}},
        {depois({"/password:", "Token-9f3a"}), kLooseWord + " (palavra 6)", {"Token-9f3a", "Token..."}},
        // An option name that begins a longer one, then a value glued to it.
        {{"/signAuthTokenV3ry5ecret"}, kUnknown + ": signAuthToken... (palavra 1)", {"V3ry5ecret", "TokenV"}},
        {{"/signAuthTokenValidade2024"}, kUnknown + ": signAuthToken... (palavra 1)", {"Validade", "TokenV"}},
        {{"/signAuthTokenuuZ9k"}, kUnknown + ": signAuthToken... (palavra 1)", {"uuZ9k", "Tokenu"}},
        {{"/SIGNAUTHTOKENUUIDZ9k"}, kUnknown + ": SIGNAUTHTOKENUUID... (palavra 1)", {"Z9k"}},
        {{"/signAuthTokenUuid_Z9k"}, kUnknown + ": signAuthTokenUuid... (palavra 1)", {"_Z9k"}},
        {{"/signAuthTokenValidityZ9k"}, kUnknown + ": signAuthTokenValidity... (palavra 1)", {"Z9k"}},
        {{"/signAuthTokenValiditx:Z9k"}, kUnknown + ": signAuthToken... (palavra 1)", {"Validit", "Z9k"}},
        {{"/signAuthTokenUui:Z9k", "/signAuthTokenUuid:x"},
         "Option must not be given more than once: signAuthTokenUuid... (palavra 2)", {"Z9k", "Uui..."}},
    };
    // A word that begins with an option name, with "/" glued to more letters and without "/", in
    // every letter case.
    const auto emCaixa = [](std::string nome, int caixa) {
        for (char& c : nome)
            c = caixa == 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                : caixa == 2 ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                             : c;
        return nome;
    };
    int caixa = 0;
    for (const char* nome : {"login", "addUser", "gui", "userLogin", "removeUser", "password", "token", "silence",
                             "addAuthCert", "uuidCertificate", "uuidCompartimento", "aplication", "signAuthToken",
                             "signAuthTokenUuid", "signAuthTokenValidity", "removeAuthToken", "installExtension",
                             "showConfirmation", "uninstallExtension", "removeKms", "kspRemoveAllCerts", "registerKSP",
                             "unregisterKSP", "registerCSP", "unregisterCSP"}) {
        const std::string palavra = emCaixa(nome, caixa++ % 3);
        cases.push_back({depois({palavra + "@Z9k"}), kLooseWord + " (palavra 5)", {palavra + "@", "Z9k"}});
        cases.push_back({{"/silence", "/" + palavra + "~Z9k"}, kUnknown + ": " + palavra + "... (palavra 2)", {"~Z9k"}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(commandLine(c.args));
        expectOptionError(c.args, c.text, c.secrets);
    }
}

// A value that is itself a "/" word naming an option is the option's value gone missing (a
// script's variable left empty): the next option's value, a secret perhaps, would stay a value no
// one wipes. It is an option error, for every option that takes a value and every way of naming
// an option; a value that names none still is one.
TEST_F(KeydeskAppTest, AValueThatNamesAnOptionIsAnOptionError)
{
    ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    const auto semValor = [](const std::string& opcao, std::size_t onde) {
        return "Missing option argument: " + opcao + " (palavra " + std::to_string(onde) + "): a palavra "
               + std::to_string(onde + 1) + " é outra opção, não o seu valor";
    };
    expectOptionError({"/addAuthCert", "/uuidCertificate", "/signAuthToken:SECRET", "/token:T0KEN"},
                      semValor("uuidCertificate", 2), {"SECRET", "T0KEN"});
    // A name as the framework reads it: whole, a leading part of one or of several, glued to
    // more letters, in any letter case.
    const std::string deslocadas[] = {"/signAuthToken:SECRET", "/PASSWORD=SECRET", "/token", "/signAuth:SECRET",
                                      "/passw=SECRET", "/passwordSECRET", "/g", "/SIGNAUTHTOKENUUID:SECRET",
                                      "/u", "/silence"};
    std::size_t n = 0;
    for (const char* opcao : {"gui", "userLogin", "password", "token", "uuidCertificate", "uuidCompartimento",
                              "aplication", "signAuthToken", "signAuthTokenUuid", "signAuthTokenValidity"}) {
        const std::vector<std::string> args = {"/addAuthCert", "/silence", std::string("/") + opcao,
                                               deslocadas[n++ % std::size(deslocadas)], "SECRET"};
        SCOPED_TRACE(commandLine(args));
        expectOptionError(args, semValor(opcao, 3));
    }
    // As the first word, "/gui" makes a dialog process: its value still is no option.
    expectOptionError({"/gui", "/password:SECRET"}, semValor("gui", 1));
    // A leading part names the option as typed only when it is a whole name.
    expectOptionError({"/uuidCert", "/token:SECRET"}, "Missing option argument (palavra 1): a palavra 2 é outra opção, não o seu valor");
}

// The process's words are wiped first thing, not after the start-up's waits: read while the
// manager waits for a display that never answers, they hold no secret. An option error waits
// for no display at all.
TEST_F(KeydeskAppTest, TheWordsHoldNoSecretWhileTheStartUpWaits)
{
    DisplayMudo mudo;
    ASSERT_FALSE(mudo.display().empty());
    ScopedEnv tela({{"DISPLAY", mudo.display()}, {"WAYLAND_DISPLAY", std::nullopt}, {"GDK_BACKEND", "x11"}});
    const std::string longo = "SECRET" + std::string(100000, 'x');
    const struct {
        std::vector<std::string> args;
        bool waits; // else an option error: 78 at once
    } cases[] = {
        {{"/password:SECRET"}, true},
        {{"/PASSW=SECRET", "/addUser"}, true},
        {{"/p", "SECRET", "/token", "SECRET", "/addUser", "/silence"}, true},
        {{"/signAuthToken=SECRET", "/signAuthTokenUuid:u", "/addAuthCert"}, true},
        {{"/userLogin=SECRET", "/signAuthTokenUuid", "SECRET", "/addAuthCert"}, true},
        {{"/password:", "/token:" + longo + "\xc3\xa9\xff"}, true},
        {{"/passwrd:SECRET"}, false},
        {{"--password=SECRET"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        Poco::ProcessHandle processo = Poco::Process::launch(keydeskBinary(), c.args);
        int codigo = -1;
        bool conectou = false;
        ASSERT_TRUE(pollUntil([&] { return (conectou = mudo.conectou()) || (codigo = processo.tryWait()) != -1; },
                              std::chrono::seconds(120)));
        EXPECT_EQ(c.waits, conectou);
        if (conectou) {
            const std::string palavras = readFile("/proc/" + std::to_string(processo.id()) + "/cmdline");
            EXPECT_EQ(std::string::npos, palavras.find("SECRET")) << palavras.substr(0, 200);
            EXPECT_NE(std::string::npos, palavras.find("keydesk")) << palavras.substr(0, 200);
            Poco::Process::kill(processo);
            processo.wait();
        } else {
            EXPECT_EQ(78, codigo);
            EXPECT_EQ(std::string::npos, keydeskLog(processo.id()).find("SECRET"));
        }
    }
}

// The check after a signature, asked of a manager that has no screen (a signing host over
// SSH): the account is refreshed and the day's claim handled; only the notice is left out.
TEST_F(KeydeskAppTest, ThePlanCheckAfterASignatureRunsWithoutADisplay)
{
    const std::int64_t agora = Platform::Clock::now();
    const std::int64_t validade = agora + 3 * 24 * 3600;
    KmsSim sim(R"({"accounts": [{"username": "rui", "refreshToken": "refresh-rui", "accessToken": "tok-rui", "compartments": [
      {"uuid": "c-rui", "identificador": "rui", "tipo": "PIN", "pin": "4321", "keys": [
        {"uuid": "k-rui", "identificador": "id-k-rui", "subject": {"CN": "Chave Rui"}, "politicaRestricao": {"validade": ")" +
               Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(validade), Poco::DateTimeFormat::ISO8601_FORMAT)
               + R"("}}]}]}]})");
    KmsSimStore store(sim, "rui", "refresh-rui", {{"c-rui", KMS::API::Compartimento::Tipo::PIN, {"k-rui"}}});
    auto& conf = store.conf();
    const std::string dia = KMS::VinculoPolitica::diaLocal(agora, Platform::Clock::utcOffset(agora));
    const std::string claim = "vinculo_politica.checagem.rui";
    ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    const auto pedido = [&] {
        // As the signing process does: the day is claimed, then the manager is asked.
        conf.liberaChecagemVinculo("rui", dia);
        EXPECT_TRUE(conf.reservaChecagemVinculo("rui", dia));
        return runKeydesk({"/gui", request("vinculoPolitica", {"rui", dia})});
    };

    // Refreshed from the service, with a key whose plan ends in three days: the notice cannot
    // show, so the day is free again for a check that can show it.
    KeydeskRun r = pedido();
    EXPECT_EQ(0, r.exitCode) << r.log;
    EXPECT_EQ("0", r.output);
    EXPECT_NE(std::string::npos, r.log.find("resultado=aviso")) << r.log;
    EXPECT_NE(std::string::npos, r.log.find("Sem tela: aviso de vencimento")) << r.log;
    EXPECT_NE(dia, settingIn(TestStore::dbFile(), claim));
    EXPECT_EQ(validade, conf.getChave("k-rui", true)->getValidadeVinculo());

    // The service fails: the day is given back too.
    sim.injectFault(R"({"path": "/kms/rest/*", "status": 503, "count": 1000})");
    r = pedido();
    sim.clearFaults();
    EXPECT_EQ(0, r.exitCode) << r.log;
    EXPECT_EQ("0", r.output);
    EXPECT_NE(std::string::npos, r.log.find("falha motivo=")) << r.log;
    EXPECT_NE(dia, settingIn(TestStore::dbFile(), claim));
    conf.removeUsuario("rui");
}

// The framework keeps its own copies of the command line; a secret given there is masked in
// every one of them, as in the words the system shows.
TEST_F(KeydeskAppTest, SecretsOfTheCommandLineAreMaskedInTheFrameworksCopies)
{
    if (isTestChild())
        GTEST_SKIP();
    EXPECT_EQ(0, runTestInChild("KeydeskAppTest.SecretsOfTheCommandLineAreMaskedChild"));
}

TEST_F(KeydeskAppTest, SecretsOfTheCommandLineAreMaskedChild)
{
    if (!isTestChild())
        GTEST_SKIP();
    const std::vector<std::string> palavras = {"keydesk", "/addUser", "/password:senha-secreta", "/token",
                                               "token-secreto", "/signAuthToken=assinatura-secreta", "/silence"};
    std::vector<std::vector<char>> textos;
    std::vector<char*> argv;
    for (const std::string& p : palavras)
        textos.emplace_back(p.c_str(), p.c_str() + p.size() + 1);
    for (auto& t : textos)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(palavras.size());

    Poco::AutoPtr<KMS::KeydeskApp> app(new KMS::KeydeskApp);
    app->init(argc, argv.data());
    ASSERT_EQ("senha-secreta", app->opcoes().password);
    app->apagaSegredosDaLinhaDeComando(argc, argv.data());

    std::vector<std::string> guardadas;
    for (int i = 0; i < argc; ++i)
        guardadas.push_back(app->config().getRawString("application.argv[" + std::to_string(i) + "]"));
    for (const std::string& p : app->argv())
        guardadas.push_back(p);
    for (int i = 0; i < argc; ++i)
        guardadas.push_back(argv[i]);
    for (const std::string& texto : guardadas)
        for (const char* segredo : {"senha-secreta", "token-secreto", "assinatura-secreta"})
            EXPECT_EQ(std::string::npos, texto.find(segredo)) << texto;
    EXPECT_EQ("/password:*************", app->config().getRawString("application.argv[2]"));
    EXPECT_EQ("/addUser", app->config().getRawString("application.argv[1]"));
}

// At the end of the process a cancelled task may still hand a step to the GTK thread (a box,
// a progress line) and wait for it: the end runs the loop meanwhile, so the task ends.
TEST_F(KeydeskAppTest, TheEndRunsTheLoopForATaskThatWaitsForTheGtkThread)
{
    if (isTestChild())
        GTEST_SKIP();
    EXPECT_EQ(0, runTestInChild("KeydeskAppTest.TheEndRunsTheLoopChild"));
}

TEST_F(KeydeskAppTest, TheEndRunsTheLoopChild)
{
    if (!isTestChild())
        GTEST_SKIP();
    static std::atomic<bool> entregue{false};
    class EntregaAoCancelar : public Poco::Task {
    public:
        EntregaAoCancelar() : Poco::Task("entrega") {}
        void runTask() override
        {
            while (!isCancelled())
                sleep(5);
            KMS::Plugin::ThreadGtk::executa([] { entregue = true; });
        }
    };
    Poco::AutoPtr<Poco::Task> tarefa(new EntregaAoCancelar);
    tarefa->duplicate();
    KMS::Plugin::Gui::getTaskManager().start(tarefa.get());
    ASSERT_TRUE(pollUntil([&] { return tarefa->state() == Poco::Task::TASK_RUNNING; }));

    EXPECT_TRUE(KMS::KeydeskApp::encerraTarefas(std::chrono::seconds(30)));
    EXPECT_TRUE(entregue);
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

// What the manager tells of a newer version's database it replaced, followed as it is written: the
// copy, put back in the database's place, is the newer version's database as it was, accounts and
// all (the newer version reads only that place).
TEST_F(KeydeskAppTest, TheAdviceOnAReplacedNewerDatabaseGivesItsDataBack)
{
    auto usuario = TestStore::newUser();
    const std::string banco = TestStore::dbFile();
    {
        KMS::Conf::VudIvaConf first;
        first.setConfigStr("teste.conta", "da versao nova");
    }
    KMS::Conf::liberaSessaoDaThread();
    execDb(banco, "UPDATE configuracao SET valor='12' WHERE nome='versaoBD'");
    const std::string maisNovo = readFile(banco);

    ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    const KeydeskRun r = runKeydesk({"/kspRemoveAll"});
    EXPECT_EQ(0, r.exitCode);
    const std::string copia = banco + ".12.bak";
    const std::string conselho = "instale novamente a versão mais nova e, com os programas que usam o KMS fechados, "
                                 "coloque essa cópia no lugar de:";
    const auto onde = r.log.find(conselho);
    ASSERT_NE(std::string::npos, onde) << r.log;
    EXPECT_NE(std::string::npos, r.log.rfind(copia, onde)) << r.log;
    EXPECT_NE(std::string::npos, r.log.find(banco, onde)) << r.log;
    EXPECT_EQ("<none>", settingIn(banco, "teste.conta"));

    // The manager has ended; the copy goes back in the database's place.
    writeFile(banco, readFile(copia));
    EXPECT_EQ(maisNovo, readFile(banco));
    EXPECT_EQ("12", settingIn(banco, "versaoBD"));
    EXPECT_EQ("da versao nova", settingIn(banco, "teste.conta"));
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
