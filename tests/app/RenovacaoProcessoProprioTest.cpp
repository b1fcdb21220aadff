// The renewal's own program (portalrenew) run as keyhub's renewal starts it, and as a shell or
// another program might.

#include "GuiStandIn.h"
#include "KeydeskRun.h"
#include "KmsSim.h"
#include "KmsSimLogin.h"
#include "LogCapture.h"
#include "Poll.h"
#include "PseudoTerminal.h"
#include "TestEnvironment.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Platform/ProcessRunner.h>

#include <Poco/AutoPtr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Qor::Test {
namespace {

const char* const semente = R"({
  "accounts": [{"username": "bia", "password": "s3nha", "accessToken": "tok-bia", "refreshToken": "refresh-bia",
    "compartments": [{"uuid": "c-bia", "identificador": "pessoal", "tipo": "PIN", "pin": "1234",
      "titular": {"nome": "Bia", "cpfCnpj": "00000000191"},
      "keys": [{"uuid": "k-bia", "identificador": "contrato-bia", "subject": {"C": "BR", "CN": "Bia"}}]}]}]})";

// Exit code of a renewal program that is not on its starter's channel.
constexpr int kSemCanal = 77;

// Runs the program with the test's environment and the given descriptors as its standard input
// and output (standard error to `erros`), as a shell runs it, and waits for its end (ended at
// the test's limit); its exit code.
int rodaComo(const std::string& programa, int entrada, int saida, const std::string& erros)
{
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_adddup2(&acoes, entrada, 0);
    posix_spawn_file_actions_adddup2(&acoes, saida, 1);
    posix_spawn_file_actions_addopen(&acoes, 2, erros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(programa.c_str()), const_cast<char*>("bia"), nullptr};
    pid_t pid = 0;
    const int erro = ::posix_spawn(&pid, programa.c_str(), &acoes, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acoes);
    if (erro != 0)
        return -1;
    int status = 0;
    if (!pollUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the other end of a program's output holds once every writer is gone.
std::string leAteOFim(int fd)
{
    std::string texto;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0)
            texto.append(buf, static_cast<std::size_t>(n));
    }
    return texto;
}

} // namespace

// Run from a shell (its terminal, or its output sent to a file, to /dev/null or down a pipe to
// another program) or handed a socket that holds no token of its starter's, the program refuses
// before anything else: the portal sees no grant, the stored login stays, and nothing is written
// where its answer would go. Started as keyhub's renewal starts it, the same program sends the
// grant.
TEST(RenovacaoProcessoProprioTest, RunOtherThanByItsStarterItRefusesAndSendsNoGrant)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    GuiStandIn gui;
    const std::string programa = gui.renewalProgram();
    const std::string guardado = KMS::Conf::VudIvaConf::getInstance().tokenUsuario("bia").getRefreshToken();
    // A grant that reaches the portal takes this fault.
    sim.injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                        "action": "status", "status": 503, "count": 1})");
    const std::string tmp = TestEnvironment::current().tmp();
    PseudoTerminal terminal;
    const struct Caso {
        const char* nome;
        // Its standard output, and the end of it this test reads (-1: none, or the terminal's).
        std::function<std::pair<int, int>()> saida;
    } casos[] = {
        {"a terminal", [&] { return std::make_pair(::dup(terminal.terminal()), -1); }},
        {"a file", [&] {
             const int fd = ::open((tmp + "/resposta").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
             return std::make_pair(fd, ::open((tmp + "/resposta").c_str(), O_RDONLY | O_CLOEXEC));
         }},
        {"/dev/null", [] { return std::make_pair(::open("/dev/null", O_WRONLY | O_CLOEXEC), -1); }},
        {"a pipe to another program", [] {
             int fds[2];
             if (::pipe2(fds, O_CLOEXEC) != 0)
                 return std::make_pair(-1, -1);
             return std::make_pair(fds[1], fds[0]);
         }},
        {"a socket of another program", [] {
             int fds[2];
             if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
                 return std::make_pair(-1, -1);
             return std::make_pair(fds[1], fds[0]);
         }},
    };
    // As a script runs it: nothing to read.
    const int entrada = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        const auto [saida, lida] = caso.saida();
        ASSERT_GE(saida, 0);
        const std::string erros = tmp + "/erros.txt";
        EXPECT_EQ(rodaComo(programa, entrada, saida, erros), kSemCanal) << readFile(erros);
        ::close(saida);
        EXPECT_NE(readFile(erros).find("portalrenew"), std::string::npos) << readFile(erros);
        if (lida >= 0) {
            EXPECT_EQ(leAteOFim(lida), "");
            ::close(lida);
        }
        EXPECT_EQ(sim.faultsQueued(), 1u);
    }
    ::close(entrada);
    EXPECT_EQ(terminal.written(), "");
    EXPECT_EQ(KMS::Conf::VudIvaConf::getInstance().tokenUsuario("bia").getRefreshToken(), guardado);

    // Started by its starter, it sends the grant and tells how it ended.
    auto palavra = Platform::ProcessRunner::system()->startDetachedAnswering(
        programa, {"bia"}, KMS::OperacoesWebService::ambienteDaRenovacao());
    std::vector<std::string> linhas;
    std::string linha;
    for (Platform::DetachedOutput::Read r; (r = palavra->readLine(linha, timeLeft())) == Platform::DetachedOutput::Read::Line;)
        linhas.push_back(linha);
    ASSERT_EQ(linhas.size(), 2u) << ::testing::PrintToString(linhas);
    EXPECT_EQ(linhas[0], "inicio");
    EXPECT_EQ(linhas[1].rfind("falha ", 0), 0u) << linhas[1];
    EXPECT_EQ(sim.faultsQueued(), 0u);
}

// An account name holding control characters (a line break that would start a forged line, a
// carriage return, a terminal's escape sequence) reaches the log of the renewal's own process, and
// of the process that asked, with each such character written as \xNN: every line the renewal
// logs is one line, whatever the account is called.
TEST(RenovacaoProcessoProprioTest, AnAccountNameForgesNoLineInTheLog)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bia", "tok-bia", "refresh-bia");
    GuiStandIn gui;
    // Whatever asks the user answers that no new login was given.
    gui.answer("recuperaPortal", GuiStandIn::Answer::code(6));
    const struct {
        const char* nome;
        std::string conta;
        const char* escrita;
    } casos[] = {
        {"a line break", "bia\n2026-12-16 00:00:00 [I] forjada", "bia\\x0a2026-12-16"},
        {"a carriage return", "bia\rforjada", "bia\\x0dforjada"},
        {"an escape sequence", "bia\x1b[2Jforjada", "bia\\x1b[2Jforjada"},
    };
    const auto umaLinhaCada = [](const std::string& texto) {
        for (const char c : texto)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f)
                return false;
        return texto.find("\n2026-12-16 00:00:00 [I] forjada") == std::string::npos;
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        auto palavra = Platform::ProcessRunner::system()->startDetachedAnswering(
            gui.renewalProgram(), {caso.conta}, KMS::OperacoesWebService::ambienteDaRenovacao());
        std::string linha;
        while (palavra->readLine(linha, timeLeft()) == Platform::DetachedOutput::Read::Line) {
        }
        const std::string log = keydeskLog(palavra->pid());
        EXPECT_NE(log.find(caso.escrita), std::string::npos) << log;
        EXPECT_TRUE(umaLinhaCada(log)) << log;

        Poco::AutoPtr<LogCapture> capturado(new LogCapture("Qor::KMS::OperacoesWebService::tokenUsuario"));
        EXPECT_ANY_THROW(KMS::OperacoesWebService::tokenUsuario(caso.conta, nullptr));
        capturado->detach();
        std::string linhas;
        for (const std::string& l : capturado->lines())
            linhas += l + "\n";
        EXPECT_NE(linhas.find(caso.escrita), std::string::npos) << linhas;
        EXPECT_TRUE(umaLinhaCada(linhas)) << linhas;
    }
}

} // namespace Qor::Test
