#include <ExcecaoSO.h>
#include <Qor/Excecoes.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/FileHolders.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/SystemInfo.h>

#include <ForwardingFileOperations.h>
#include <GuiStandIn.h>
#include <LogCapture.h>
#include <ScopedEnv.h>
#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <unistd.h>

using Qor::KMS::Util;
using Qor::Test::GuiStandIn;
using Qor::Test::LogCapture;
using namespace Qor::Platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Waits until the program holds the file under its own name (a started program takes a moment
// to open it, and its shell opens it before it becomes the program).
void esperaUso(const std::string& arquivo, int pid, const std::string& nome)
{
    // 1000 rounds of 10 ms give the program about ten seconds.
    for (int i = 0; i < 1000; ++i) {
        for (const FileHolder& h : FileHolders::system()->holders(arquivo))
            if (h.pid == pid && h.name == nome)
                return;
        std::this_thread::sleep_for(10ms);
    }
    // FAIL returns from this helper only; the calling test runs on with the failure recorded.
    FAIL() << arquivo << " never held by " << pid;
}

// A program that keeps the file open until it is ended.
std::unique_ptr<RunningProcess> seguraArquivo(const std::string& arquivo)
{
    // The shell opens the file as descriptor 3 and then becomes sleep through exec, so the pid
    // stays the same and the descriptor stays open. The path arrives as $0, quoted, so blanks in
    // it do no harm.
    auto processo = ProcessRunner::system()->start("/bin/sh", {"-c", "exec sleep 60 3<\"$0\"", arquivo});
    esperaUso(arquivo, processo->pid(), "sleep");
    return processo;
}

// File operations as on a system that refuses to replace a file another program has open:
// the copy fails with a sharing violation while the destination has holders.
class CopiaComArquivoEmUso : public Qor::Test::ForwardingFileOperations {
public:
    // Counts every call, the refused ones included.
    int tentativas = 0;
    void copyFile(const std::string& origem, const std::string& destino) override
    {
        ++tentativas;
        // Asked again at each attempt, so the copy goes through as soon as the last holder has
        // gone.
        if (!FileHolders::system()->holders(destino).empty())
            throw PlatformError(ETXTBSY, "in use");
        real->copyFile(origem, destino);
    }
};

// Holders that cannot be listed, that may not be ended, or that come back at once.
class ProcessosProtegidos : public FileHolders {
public:
    bool listaFalha = false;
    // What terminate() returns: 0 stands for success, anything else is the error code.
    int resultadoDoFim = FileHolders::accessDenied();
    // Counts the attempts to end a holder, whether or not they succeed.
    int fins = 0;
    // terminate() never takes an entry out of it, so a holder "ended" with result 0 is listed
    // again at the next look. That is how a program that comes back at once is played.
    std::vector<FileHolder> lista;
    std::vector<FileHolder> holders(const std::string&) const override
    {
        if (listaFalha)
            throw PlatformError(EIO, "proc unreadable");
        return lista;
    }
    int terminate(const FileHolder&, std::chrono::milliseconds) override
    {
        ++fins;
        return resultadoDoFim;
    }
};

// A destination that can never be written.
class CopiaSempreNegada : public CopiaComArquivoEmUso {
public:
    void copyFile(const std::string&, const std::string&) override
    {
        ++tentativas;
        // Access denied leads to the same search for holders as a file in use: the test with the
        // returning program relies on it.
        throw PlatformError(EACCES, "denied");
    }
};

template <class Servico>
using Troca = Qor::Test::ReplacedService<Servico>;

} // namespace

TEST(UtilArquivos, AMoveWhoseCopyFailsKeepsTheSource)
{
    const std::string pasta = Qor::Test::freshFolder("move-falha");
    Qor::Test::writeFile(pasta + "/origem", "unica copia");
    // The parent folder does not exist, so the copy fails with error 2 (ENOENT). A move that
    // deleted the source without looking at the copy's result would lose the only copy.
    const std::string destino = pasta + "/sem-pasta/destino";

    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Util::trataErroRemocaoArquivo"));
    Util::moveArquivo(pasta + "/origem", destino, false);
    log->detach();
    EXPECT_EQ("unica copia", Qor::Test::readFile(pasta + "/origem"));
    EXPECT_FALSE(fs::exists(destino));
    EXPECT_EQ(std::vector<std::string>{"Arquivo não removido, modo sem gui. " + destino + " - errorCode: 2"},
              log->lines());

    // With dialogs: the user gives up, and the source is still there.
    GuiStandIn gui;
    // The codes follow the order of the buttons; in this dialog 2 is "Cancelar".
    gui.answer("escolha", GuiStandIn::Answer::code(2));
    Util::moveArquivo(pasta + "/origem", destino, true);
    EXPECT_EQ("unica copia", Qor::Test::readFile(pasta + "/origem"));
    const auto pedidos = gui.requests();
    // First the question, then the closing alert after the user has given up.
    ASSERT_EQ(2u, pedidos.size());
    EXPECT_EQ("escolha", pedidos[0].word);
    EXPECT_EQ("alert", pedidos[1].word);

    // A move that can copy moves.
    Util::moveArquivo(pasta + "/origem", pasta + "/movido", false);
    EXPECT_FALSE(fs::exists(pasta + "/origem"));
    EXPECT_EQ("unica copia", Qor::Test::readFile(pasta + "/movido"));
}

TEST(UtilArquivos, ErrorsOtherThanInUseAreLoggedOrAsked)
{
    const std::string pasta = Qor::Test::freshFolder("erros");
    // One failure writes under two names, that of the operation and that of the error handler, so
    // each gets its own capture.
    Poco::AutoPtr<LogCapture> copia(new LogCapture("Qor::KMS::Util::copiaArquivo"));
    Poco::AutoPtr<LogCapture> remocao(new LogCapture("Qor::KMS::Util::deletaArquivo"));
    Poco::AutoPtr<LogCapture> semGui(new LogCapture("Qor::KMS::Util::trataErroRemocaoArquivo"));
    Util::deletaArquivo(pasta + "/nao-existe", false);

    GuiStandIn gui;
    // The number is the position of the request: the first question is answered with 1, the second
    // with 2.
    gui.answer("escolha", 1, GuiStandIn::Answer::code(1)); // "Tentar novamente."
    gui.answer("escolha", 2, GuiStandIn::Answer::code(2)); // "Cancelar"
    Util::copiaArquivo(pasta + "/nao-existe", pasta + "/destino", true);
    copia->detach();
    remocao->detach();
    semGui->detach();

    EXPECT_EQ(std::vector<std::string>{"DeleteFile. Arquivo: " + pasta + "/nao-existe Código do erro: 0x2"},
              remocao->lines());
    EXPECT_EQ(std::vector<std::string>{"Arquivo não removido, modo sem gui. " + pasta + "/nao-existe - errorCode: 2"},
              semGui->lines());
    const std::string linhaCopia =
        "CopyFile. Origem: " + pasta + "/nao-existe Destino: " + pasta + "/destino Código do erro: 0x2";
    // The same line twice, as the retry ran the copy again and it failed the same way.
    EXPECT_EQ((std::vector<std::string>{linhaCopia, linhaCopia}), copia->lines());

    const auto pedidos = gui.requests();
    // Two questions and one alert. The deletion above ran without dialogs and adds none.
    ASSERT_EQ(3u, pedidos.size());
    EXPECT_EQ("escolha", pedidos[0].word);
    EXPECT_EQ((std::vector<std::string>{"Ocorreu um erro na instalação/remoção do QOr KMS.\nFinalize todos os "
                                        "programas e tente novamente.\nCaso o problema persistir, entre em "
                                        "contato com o suporte.\n",
                                        "Tentar novamente.", "Cancelar", "_", "Atenção!"}),
              pedidos[0].parameters);
    EXPECT_EQ("escolha", pedidos[1].word);
    EXPECT_EQ("alert", pedidos[2].word);
    // A find() result of 0 means the text starts this way; what follows is left open.
    EXPECT_EQ(0u, pedidos[2].parameters.at(0).find("Atenção!\n\nHouve erros na instalação/remoção do QOr KMS."));
}

TEST(UtilArquivos, ACopyOverAFileInUseAsksTheUserAboutItsHolder)
{
    const std::string pasta = Qor::Test::freshFolder("em-uso");
    Qor::Test::writeFile(pasta + "/origem", "nova versao");
    Qor::Test::writeFile(pasta + "/destino", "versao antiga");
    auto holder = seguraArquivo(pasta + "/destino");
    // The test keeps its own pointer to read the number of attempts later.
    auto operacoes = std::make_shared<CopiaComArquivoEmUso>();
    Troca<FileOperations> troca(operacoes);

    GuiStandIn gui;
    gui.answer("escolha", 1, GuiStandIn::Answer::code(2)); // "Tentar novamente": nothing is ended
    gui.answer("escolha", 2, GuiStandIn::Answer::code(1)); // "Finalizar aplicações"
    // The false turns off the dialogs for other errors only; the question about holders still
    // comes, as the two requests below show.
    Util::copiaArquivo(pasta + "/origem", pasta + "/destino", false);

    EXPECT_EQ("nova versao", Qor::Test::readFile(pasta + "/destino"));
    // Attempt 1 fails and the user retries; attempt 2 fails and the user ends the holder; attempt
    // 3 copies.
    EXPECT_EQ(3, operacoes->tentativas);
    // The child really ended: its sleep of 60 seconds could not be over within this wait.
    EXPECT_TRUE(holder->wait(10s));
    const auto pedidos = gui.requests();
    ASSERT_EQ(2u, pedidos.size());
    const std::vector<std::string> esperado = {
        "Não foi possível configurar o QOr KMS.\nPara continuar a operação, os seguintes aplicativos precisam ser "
        "finalizados:\n\nsleep\n\nAtenção!\nAntes de finalizar, salve todos os trabalhos nos aplicativos listados.",
        "Finalizar aplicações", "Tentar novamente", "Cancelar", "Atenção!"};
    EXPECT_EQ(esperado, pedidos[0].parameters);
    EXPECT_EQ(esperado, pedidos[1].parameters);
}

TEST(UtilArquivos, AKnownProgramIsEndedWithoutAskingAndStartedAgain)
{
    const std::string pasta = Qor::Test::freshFolder("conhecido");
    const std::string programa = pasta + "/QOr Quillet Web PKCS1.exe";
    // A copy of sleep under a known program's name is a harmless process with that name, and while
    // it runs it holds its own executable file.
    fs::copy_file("/bin/sleep", programa);
    auto rodando = ProcessRunner::system()->start(programa, {"60"});
    esperaUso(programa, rodando->pid(), "QOr Quillet Web PKCS1.exe");

    // The program comes back from the folder QOR_QWP_HOME names, blanks and all.
    const std::string home = Qor::Test::freshFolder("quillet home");
    // The script leaves a marker beside itself, which proves that it was started and from which
    // folder. The inner quotes matter, as both the folder and the file name contain blanks.
    Qor::Test::writeFile(home + "/QOr Quillet Web PKCS1.exe", "#!/bin/sh\ntouch \"$(dirname \"$0\")/iniciado\"\n");
    fs::permissions(home + "/QOr Quillet Web PKCS1.exe", fs::perms::owner_all);
    GuiStandIn gui;
    {
        // Set for the call alone: the restart takes place inside finalizarProcessos.
        Qor::Test::ScopedEnv quilletHome("QOR_QWP_HOME", home);
        Util::finalizarProcessos(programa, "Não foi possível configurar o QOr KMS.");
    }

    EXPECT_TRUE(rodando->wait(10s));
    EXPECT_TRUE(gui.requests().empty());
    // The restarted program runs on its own, so its marker may appear only after the call has
    // returned.
    for (int i = 0; i < 1000 && !fs::exists(home + "/iniciado"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(home + "/iniciado"));
}

TEST(UtilArquivos, AHolderThatMayNotBeEndedIsNotCountedAsEnded)
{
    auto protegidos = std::make_shared<ProcessosProtegidos>();
    // A name that is on the list of known programs, so it is picked without asking the user.
    protegidos->lista = {FileHolder{4321, "QOr Quillet Web Standalone.exe"}};
    Troca<FileHolders> troca(protegidos);
    GuiStandIn gui;
    Poco::AutoPtr<LogCapture> log(new LogCapture("terminaProcesso"));

    EXPECT_FALSE(Qor::KMS::terminaProcesso(protegidos->lista[0]));
    // Goes through the same ending step a second time, so there are two alerts and, at two lines
    // per attempt, four log lines. The refused holder is not counted.
    EXPECT_EQ(0, Qor::KMS::finalizaAplicacoesConhecidas(protegidos->lista));
    log->detach();

    const auto pedidos = gui.requests();
    ASSERT_EQ(2u, pedidos.size());
    EXPECT_EQ("alert", pedidos[0].word);
    EXPECT_EQ("Não foi possivel finalizar QOr Quillet Web Standalone.exe.\nPara continuar a operação, tente "
              "novamente ou finalize a aplicação manualmente.\nCódigo do erro: 0x1 - " +
                  SystemInfo::errorText(FileHolders::accessDenied()),
              pedidos[0].parameters.at(0));
    ASSERT_EQ(4u, log->lines().size());
    EXPECT_EQ("TerminateProcess: 0x1", log->lines()[0]);
    EXPECT_EQ("Não foi possivel terminar processo: QOr Quillet Web Standalone.exe\nprocessID: 4321", log->lines()[1]);
}

TEST(UtilArquivos, AKnownProgramThatComesBackAtOnceLeavesTheDecisionToTheUser)
{
    auto holders = std::make_shared<ProcessosProtegidos>();
    holders->lista = {FileHolder{4321, "Dell SupportAssist Agent"}};
    // Each ending reports success, yet the list stays as it is.
    holders->resultadoDoFim = 0;
    Troca<FileHolders> trocaHolders(holders);
    auto operacoes = std::make_shared<CopiaSempreNegada>();
    Troca<FileOperations> trocaOperacoes(operacoes);
    GuiStandIn gui;
    gui.answer("escolha", GuiStandIn::Answer::code(3));

    EXPECT_THROW(Util::copiaArquivo("/origem", "/destino", false), Qor::KMS::Plugin::ExcecaoOperacaoCancelada);
    // Copy 1 fails, ending 1, copy 2 fails, ending 2, copy 3 fails, ending 3, copy 4 fails: three
    // silent rounds, and only then the one question. Without that limit this case would loop for
    // ever.
    EXPECT_EQ(3, holders->fins);
    EXPECT_EQ(4, operacoes->tentativas);
    const auto pedidos = gui.requests();
    ASSERT_EQ(1u, pedidos.size());
    EXPECT_NE(std::string::npos, pedidos[0].parameters.at(0).find("\n\nDell SupportAssist Agent\n\n"));
}

// Where the process used to end itself, it now throws: each case runs in a child process, which
// must come back from the call with the exception and exit with 42.
class FormerExitPaths : public ::testing::Test {
protected:
    // The exit code tells the outcomes apart: 42 for the expected exception, 2 for another one, 1
    // for a call that returned normally. _exit skips the exit handlers and static destructors the
    // child has inherited from the test program.
    template <class Excecao, class Chamada>
    static void lancaSemEncerrar(Chamada chamada)
    {
        try {
            chamada();
        } catch (const Excecao&) {
            _exit(42);
        } catch (...) {
            _exit(2);
        }
        _exit(1);
    }
};

TEST_F(FormerExitPaths, CancelInTheListOfHolders)
{
    const std::string arquivo = Qor::Test::freshFolder("cancelar") + "/arquivo";
    Qor::Test::writeFile(arquivo, "x");
    auto holder = seguraArquivo(arquivo);
    GuiStandIn gui;
    gui.answer("escolha", GuiStandIn::Answer::code(3));
    EXPECT_EXIT(lancaSemEncerrar<Qor::KMS::Plugin::ExcecaoOperacaoCancelada>(
                    [&] { Util::finalizarProcessos(arquivo, "Não foi possível configurar o QOr KMS."); }),
                ::testing::ExitedWithCode(42), "");
    // Waiting 0 ms only looks: false means that the program is still running after the cancel.
    EXPECT_FALSE(holder->wait(0ms)); // nothing was ended
}

TEST_F(FormerExitPaths, HoldersThatCannotBeListed)
{
    auto protegidos = std::make_shared<ProcessosProtegidos>();
    protegidos->listaFalha = true;
    Troca<FileHolders> troca(protegidos);
    EXPECT_EXIT(lancaSemEncerrar<ExcecaoSO>([] { Util::finalizarProcessos("/qualquer", "x"); }),
                ::testing::ExitedWithCode(42), "");
    // An exit code cannot carry the contents of an exception, so the call is repeated in this
    // process to read them.
    try {
        Util::finalizarProcessos("/qualquer", "x");
        ADD_FAILURE() << "no exception";
    } catch (const ExcecaoSO& e) {
        EXPECT_EQ("RmGetList", e.operacao());
        EXPECT_EQ(static_cast<unsigned long>(EIO), e.erro());
    }
}

namespace {

// Only administrator() matters to the test; the other answers are fixed fillers.
class SemAdministrador : public SystemInfo {
public:
    std::string userName() const override { return "ana"; }
    std::string computerName() const override { return "estacao"; }
    std::string machine() const override { return "x86_64"; }
    ProcessorArchitecture architecture() const override { return ProcessorArchitecture::Amd64; }
    std::string osName() const override { return ""; }
    std::string kernel() const override { return ""; }
    bool virtualised() const override { return false; }
    std::string biosSerialNumber() const override { return ""; }
    bool administrator() const override { return false; }
};

} // namespace

TEST_F(FormerExitPaths, AFailedAdministratorCheck)
{
    Troca<SystemInfo> troca(std::make_shared<SemAdministrador>());
    GuiStandIn gui;
    EXPECT_EXIT(lancaSemEncerrar<Qor::ExcecaoSistema>([] { Util::verificaUsuarioAdmin(); }),
                ::testing::ExitedWithCode(42), "");
    // The alert was raised in the child process, yet its record can be read here.
    const auto pedidos = gui.requests();
    ASSERT_EQ(1u, pedidos.size());
    EXPECT_EQ((std::vector<std::string>{"Não foi possível realizar a operação. Execute novamente com privilégio de "
                                        "administrador.",
                                        "Atenção!"}),
              pedidos[0].parameters);
}

TEST_F(FormerExitPaths, NoSystemFolder)
{
    // Valor() leaves the variable unset and Valor("") sets it to nothing; both must count as
    // having no system folder.
    for (const Qor::Test::ScopedEnv::Valor& valor : {Qor::Test::ScopedEnv::Valor(), Qor::Test::ScopedEnv::Valor("")}) {
        Qor::Test::ScopedEnv windir("windir", valor);
        EXPECT_EXIT(lancaSemEncerrar<Qor::ExcecaoSistema>([] { Util::diretorioSistema(); }),
                    ::testing::ExitedWithCode(42), "");
    }
    // Returned as it stands, without a check that the folder exists.
    Qor::Test::ScopedEnv windir("windir", "/opt/windows");
    EXPECT_EQ("/opt/windows", Util::diretorioSistema());
}
