#include <Qor/Platform/AnswerPipe.h>
#include <Qor/Platform/PlatformError.h>

#include <ChildProcess.h>
#include <PseudoTerminal.h>
#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qor::Platform;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The exit codes of the child that tries to take its standard output.
enum Desfecho { Tomada = 0, Recusada = 10, RecusadaMexida = 11, OutroErro = 20, RestoPerdido = 21 };

void envia(int fd, const std::string& texto)
{
    ASSERT_EQ(::send(fd, texto.data(), texto.size(), MSG_NOSIGNAL), static_cast<ssize_t>(texto.size()));
}

std::string leAteOFim(int fd)
{
    std::string texto;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        texto.append(buf, static_cast<std::size_t>(n));
    return texto;
}

} // namespace

// A program that answers only its starter takes as its answer's channel nothing a shell may give
// it (a terminal, a file, /dev/null, a pipe, a socket that holds no token or another one), and
// leaves such a standard output as it was; the starter's socket, holding the token its standard
// input starts with, carries the answer, and the rest of standard input stays unread.
TEST(AnswerPipe, OnlyTheStartersChannelIsTakenAsTheAnswer)
{
    Qor::Test::PseudoTerminal terminal;
    const std::string arquivo = Qor::Test::TestEnvironment::current().tmp() + "/saida-do-programa";
    struct Caso {
        const char* nome;
        // Makes the standard output the child gets (and what keeps its other end), -1 if none.
        std::function<int(int& outraPonta)> saida;
        Desfecho esperado;
        bool entradaNoTerminal = false;
    };
    const auto par = [](int tipo, const std::string& deixado) {
        return [tipo, deixado](int& outraPonta) {
            int fds[2];
            if (::socketpair(AF_UNIX, tipo | SOCK_CLOEXEC, 0, fds) != 0)
                return -1;
            outraPonta = fds[0];
            if (!deixado.empty())
                envia(fds[0], deixado);
            return fds[1];
        };
    };
    const Caso casos[] = {
        {"a terminal", [&](int&) { return ::dup(terminal.terminal()); }, Recusada},
        {"a file holding the token", [&](int&) {
             const int fd = ::open(arquivo.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
             if (fd >= 0 && ::write(fd, (kToken + "\n").data(), kToken.size() + 1) < 0)
                 return -1;
             ::lseek(fd, 0, SEEK_SET);
             return fd;
         }, Recusada},
        {"/dev/null", [](int&) { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }, Recusada},
        {"a pipe", [](int& outraPonta) {
             int fds[2];
             if (::pipe2(fds, O_CLOEXEC) != 0)
                 return -1;
             outraPonta = fds[0];
             return fds[1];
         }, Recusada},
        {"a socket holding nothing", par(SOCK_STREAM, ""), Recusada},
        {"a socket holding part of the token", par(SOCK_STREAM, kToken.substr(0, 20)), Recusada},
        {"a socket holding another token", par(SOCK_STREAM, std::string(kToken.size(), 'f') + "\n"), Recusada},
        {"a datagram socket holding the token", par(SOCK_DGRAM, kToken + "\n"), Recusada},
        {"the starter's socket", par(SOCK_STREAM, kToken + "\n"), Tomada},
        // Standard input a terminal, which is not read from.
        {"the token with a terminal as standard input", par(SOCK_STREAM, kToken + "\n"), Recusada, true},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        int outraPonta = -1;
        const int saida = caso.saida(outraPonta);
        ASSERT_GE(saida, 0);
        int entrada[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, entrada), 0);
        envia(entrada[0], kToken + "\nentregue\n");
        ::close(entrada[0]);

        const int desfecho = Qor::Test::runInChildProcess([&] {
            if (::dup2(saida, STDOUT_FILENO) < 0
                || ::dup2(caso.entradaNoTerminal ? terminal.terminal() : entrada[1], STDIN_FILENO) < 0)
                return int(OutroErro);
            struct stat antes, depois;
            ::fstat(STDOUT_FILENO, &antes);
            std::unique_ptr<AnswerPipe> resposta;
            try {
                resposta = AnswerPipe::takeStartersChannel();
            } catch (const PlatformError& e) {
                ::fstat(STDOUT_FILENO, &depois);
                std::cerr << e.what() << std::endl;
                return int(e.code() == EPERM && antes.st_ino == depois.st_ino && antes.st_dev == depois.st_dev
                               ? Recusada
                               : RecusadaMexida);
            }
            std::string resto;
            std::getline(std::cin, resto);
            if (resto != "entregue")
                return int(RestoPerdido);
            // Standard output leads to standard error now: nothing else reaches the starter.
            struct stat erro;
            ::fstat(STDOUT_FILENO, &depois);
            ::fstat(STDERR_FILENO, &erro);
            if (depois.st_ino != erro.st_ino)
                return int(OutroErro);
            resposta->write("palavra\n");
            resposta->close();
            return int(Tomada);
        });
        ::close(saida);
        ::close(entrada[1]);
        EXPECT_EQ(desfecho, caso.esperado);
        if (caso.esperado == Tomada) {
            EXPECT_EQ(leAteOFim(outraPonta), "palavra\n");
        }
        if (outraPonta >= 0)
            ::close(outraPonta);
    }
    EXPECT_EQ(terminal.written(), "");
    EXPECT_EQ(Qor::Test::readFile(arquivo), kToken + "\n");
}
