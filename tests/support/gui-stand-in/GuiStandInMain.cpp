// A stand-in for the manager's "/gui" side, answering from a script (see GuiStandIn.h).
//
// It is started as <folder>/keydesk "/gui" <Base64 request> (or "-" and the request on
// standard input) and works in <folder>:
// - it appends "<pid> <arg|stdin> <decoded request line>\n" to <folder>/requests (a request
//   that is not Base64 is recorded as "!invalid" and answered "8" with exit code 8);
// - it answers from the first of <folder>/answer.<word>.<n> (the n-th request of that word),
//   <folder>/answer.<word>, <folder>/answer.any; without one it writes "0\r\n" and exits 0.
// An answer file holds header lines up to a line "--", then the bytes to write as they are.
// Header lines: "exit N", "delay_ms N", "wait_for PATH" (answer once PATH exists), "hang"
// (stay until killed, after writing), "crash" (abort after writing), "flood" (write the bytes
// again and again until killed), "linger PATH" (after writing, leave a child of its own that
// holds standard output open until PATH exists, a minute at most; its pid goes to PATH.pid).
#include <Poco/Base64Decoder.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string pastaDe(const char* argv0)
{
    std::string caminho(argv0);
    const std::size_t barra = caminho.rfind('/');
    return barra == std::string::npos ? std::string(".") : caminho.substr(0, barra);
}

bool decodifica(const std::string& texto, std::string& linha)
{
    if (texto.empty() || texto.find_first_not_of(
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos)
        return false;
    try {
        std::istringstream in(texto);
        Poco::Base64Decoder decoder(in);
        linha.assign(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
        return true;
    } catch (...) {
        return false;
    }
}

bool existe(const std::string& caminho)
{
    struct stat st;
    return ::stat(caminho.c_str(), &st) == 0;
}

std::string leArquivo(const std::string& caminho)
{
    std::ifstream in(caminho, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void escreveTudo(int fd, const std::string& bytes)
{
    std::size_t feito = 0;
    while (feito < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + feito, bytes.size() - feito);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        feito += static_cast<std::size_t>(n);
    }
}

// Appends the record under a lock and answers how many requests of this word came so far.
int registra(const std::string& pasta, const std::string& registro, const std::string& palavra)
{
    const std::string caminho = pasta + "/requests";
    const int fd = ::open(caminho.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return 1;
    ::flock(fd, LOCK_EX);
    escreveTudo(fd, registro);
    const std::string todos = leArquivo(caminho);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    int vezes = 0;
    std::istringstream linhas(todos);
    std::string l;
    while (std::getline(linhas, l)) {
        // "<pid> <via> <word> ..."
        std::istringstream campos(l);
        std::string pid, via, p;
        campos >> pid >> via >> p;
        if (p == palavra)
            ++vezes;
    }
    return vezes;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string pasta = pastaDe(argv[0]);
    if (argc != 3 || std::string(argv[1]) != "/gui") {
        registra(pasta, std::to_string(::getpid()) + " arg !arguments\n", "!arguments");
        return 64;
    }
    std::string pedido = argv[2];
    std::string via = "arg";
    if (pedido == "-") {
        via = "stdin";
        pedido.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    std::string linha;
    if (!decodifica(pedido, linha) || linha.find_first_of("\r\n") != std::string::npos) {
        registra(pasta, std::to_string(::getpid()) + " " + via + " !invalid\n", "!invalid");
        escreveTudo(1, "8\r\n");
        return 8;
    }
    const std::string palavra = linha.substr(0, linha.find(' '));
    const int vez = registra(pasta, std::to_string(::getpid()) + " " + via + " " + linha + "\n", palavra);

    std::string roteiro;
    for (const std::string& nome : {"answer." + palavra + "." + std::to_string(vez), "answer." + palavra,
                                    std::string("answer.any")}) {
        if (existe(pasta + "/" + nome)) {
            roteiro = leArquivo(pasta + "/" + nome);
            break;
        }
    }
    if (roteiro.empty())
        roteiro = "--\n0\r\n";

    int saida = 0;
    bool trava = false, falha = false, inunda = false;
    std::string demora;
    std::size_t pos = 0;
    while (pos < roteiro.size()) {
        const std::size_t fim = roteiro.find('\n', pos);
        const std::string cabecalho = roteiro.substr(pos, fim == std::string::npos ? std::string::npos : fim - pos);
        pos = fim == std::string::npos ? roteiro.size() : fim + 1;
        if (cabecalho == "--")
            break;
        std::istringstream campos(cabecalho);
        std::string chave, valor;
        campos >> chave;
        std::getline(campos >> std::ws, valor);
        if (chave == "exit")
            saida = std::atoi(valor.c_str());
        else if (chave == "delay_ms")
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(valor.c_str())));
        else if (chave == "wait_for")
            while (!existe(valor))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        else if (chave == "hang")
            trava = true;
        else if (chave == "crash")
            falha = true;
        else if (chave == "flood")
            inunda = true;
        else if (chave == "linger")
            demora = valor;
    }
    escreveTudo(1, roteiro.substr(pos));
    if (!demora.empty()) {
        const pid_t filho = ::fork();
        if (filho == 0) {
            for (int i = 0; i < 6000 && !existe(demora); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            _exit(0);
        }
        std::ofstream(demora + ".pid") << filho << "\n";
    }
    while (inunda)
        escreveTudo(1, roteiro.substr(pos));
    if (falha) {
        const struct rlimit semCore = {0, 0};
        ::setrlimit(RLIMIT_CORE, &semCore);
        std::abort();
    }
    while (trava)
        ::pause();
    return saida;
}
