/*
 * Finds out whether an X display server answers, within a time limit. check splits the display
 * name into protocol, host and number, turns these into local or TCP addresses and tries them in
 * turn with pergunta, which connects, sends the opening of the protocol and waits for one byte
 * back. One deadline, taken at the start, bounds the waits of all the attempts together.
 */
#include <Qor/Platform/DisplayServer.h>

#include "Fd.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

namespace Qor::Platform {

namespace {

using Clock = std::chrono::steady_clock;

// The opening of a connection, least significant byte first, protocol 11.0, no credentials.
constexpr unsigned char kAbertura[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Display n listens on TCP port 6000 + n: display 1 on 6001.
constexpr int kPortaBase = 6000;

// Where one attempt connects.
struct Endereco {
    sockaddr_storage endereco{};
    socklen_t tamanho = 0;
    std::string nome;
};

// The local socket of display `numero`: its abstract name first, then the file, as the toolkit
// tries them.
std::vector<Endereco> locais(const std::string& numero)
{
    const std::string caminho = "/tmp/.X11-unix/X" + numero;
    std::vector<Endereco> enderecos;
    for (const bool abstrato : {true, false}) {
        Endereco e;
        auto* un = reinterpret_cast<sockaddr_un*>(&e.endereco);
        un->sun_family = AF_UNIX;
        // An abstract name starts with a zero byte, which the zeroed storage already holds, so the
        // path is copied in after it.
        const std::size_t inicio = abstrato ? 1 : 0;
        if (inicio + caminho.size() >= sizeof un->sun_path)
            continue;
        std::memcpy(un->sun_path + inicio, caminho.data(), caminho.size());
        // The kernel counts each byte of an abstract name, so its length takes the leading zero
        // and no terminator, while the file's takes the terminator. For display 0 the path has 17
        // characters, and both forms count 18 bytes of sun_path.
        e.tamanho = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + inicio + caminho.size() + (abstrato ? 0 : 1));
        e.nome = (abstrato ? "@" : "") + caminho;
        enderecos.push_back(e);
    }
    return enderecos;
}

std::vector<Endereco> remotos(const std::string& host, int porta, std::string& erro)
{
    addrinfo dica{};
    dica.ai_family = AF_UNSPEC;
    dica.ai_socktype = SOCK_STREAM;
    addrinfo* lista = nullptr;
    const std::string servico = std::to_string(porta);
    // A failed lookup leaves the list empty and its reason in erro, which check reports as
    // Unreachable.
    if (const int r = ::getaddrinfo(host.c_str(), servico.c_str(), &dica, &lista); r != 0) {
        erro = host + ": " + ::gai_strerror(r);
        return {};
    }
    std::vector<Endereco> enderecos;
    for (const addrinfo* a = lista; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Endereco e;
        std::memcpy(&e.endereco, a->ai_addr, a->ai_addrlen);
        e.tamanho = a->ai_addrlen;
        e.nome = host + " porta " + servico;
        enderecos.push_back(e);
    }
    ::freeaddrinfo(lista);
    return enderecos;
}

// Waits for `eventos` on the socket until the deadline: the events seen, 0 when it passed.
short espera(int fd, short eventos, Clock::time_point prazo)
{
    for (;;) {
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(prazo - Clock::now());
        if (resta.count() < 0)
            return 0;
        pollfd p{fd, eventos, 0};
        // The cast to milliseconds drops the fraction, so with 0.4 ms left poll would get 0 and
        // the loop would spin; one more makes it sleep past the deadline instead.
        const int r = ::poll(&p, 1, static_cast<int>(resta.count()) + 1);
        if (r < 0 && errno == EINTR)
            continue;
        // A failed poll gives POLLERR, not 0, so that callers do not take it for a passed
        // deadline.
        if (r <= 0)
            return r == 0 ? 0 : POLLERR;
        return p.revents;
    }
}

// Makes one attempt on one address. Silent means that time or the server's queue ran out,
// Unreachable that a call failed or the server closed the connection; only Unreachable lets check
// go on to the next address.
DisplayServer::Check pergunta(const Endereco& e, Clock::time_point prazo)
{
    using O = DisplayServer::Outcome;
    const auto falha = [&e](O o, const std::string& texto) { return DisplayServer::Check{o, e.nome + ": " + texto}; };
    Fd s(::socket(e.endereco.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0)
        return falha(O::Unreachable, std::strerror(errno));
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&e.endereco), e.tamanho) != 0) {
        // A local server whose queue of connections is full takes none: the toolkit's own
        // connection would wait for a place in it.
        if (errno == EAGAIN)
            return falha(O::Silent, "a fila de conexões do servidor está cheia");
        // An interrupted connect goes on in the background like one in progress, so both are
        // waited for rather than called again.
        if (errno != EINPROGRESS && errno != EINTR)
            return falha(O::Unreachable, std::strerror(errno));
        if (espera(s.get(), POLLOUT, prazo) == 0)
            return falha(O::Silent, "a conexão não se completou no prazo");
        // A socket turns writable also when its connection fails; SO_ERROR tells the two apart.
        int erro = 0;
        socklen_t tamanho = sizeof erro;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &erro, &tamanho) != 0)
            erro = errno;
        if (erro != 0)
            return falha(O::Unreachable, std::strerror(erro));
    }
    // Twelve bytes fit any socket's buffer: a write that does not take them is a fault.
    if (::send(s.get(), kAbertura, sizeof kAbertura, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kAbertura))
        return falha(O::Unreachable, std::string("abertura não enviada: ") + std::strerror(errno));
    if (espera(s.get(), POLLIN, prazo) == 0)
        return falha(O::Silent, "conexão aceita, sem resposta no prazo");
    unsigned char byte;
    ssize_t n;
    while ((n = ::recv(s.get(), &byte, 1, 0)) < 0 && errno == EINTR) {
    }
    // Any first byte counts, even that of a refusal for lack of credentials: a server is there and
    // talks.
    if (n == 1)
        return {O::Answered, e.nome};
    return falha(O::Unreachable, n == 0 ? std::string("conexão fechada sem resposta") : std::strerror(errno));
}

} // namespace

DisplayServer::Check DisplayServer::check(const std::string& display, std::chrono::milliseconds limit)
{
    const auto prazo = Clock::now() + limit;
    std::string nome = display;
    std::string protocolo;
    // A slash ends a protocol only before the first colon and not at the very start: "tcp/host:0"
    // gives "tcp" and "host:0".
    if (const std::size_t barra = nome.find('/'); barra != std::string::npos && barra != 0 && barra < nome.find(':')) {
        protocolo = nome.substr(0, barra);
        nome.erase(0, barra + 1);
    }
    // The last colon splits host from number, so that an IPv6 host keeps its own: "[::1]:0" gives
    // "[::1]" and "0". A doubled colon before the number, as in "host::0", is Unknown.
    const std::size_t doisPontos = nome.rfind(':');
    if (doisPontos == std::string::npos || nome[0] == '/' || (doisPontos > 0 && nome[doisPontos - 1] == ':'))
        return {Outcome::Unknown, display};
    std::string host = nome.substr(0, doisPontos);
    const std::string resto = nome.substr(doisPontos + 1);
    // The screen is dropped: "1.0" gives "1". At most five digits pass, which keeps std::stoi
    // below from overflowing.
    const std::string numero = resto.substr(0, resto.find('.'));
    if (numero.empty() || numero.size() > 5 || numero.find_first_not_of("0123456789") != std::string::npos)
        return {Outcome::Unknown, display};
    // getaddrinfo takes an IPv6 address without its brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    std::vector<Endereco> enderecos;
    std::string erro;
    // With no protocol, an empty host or "unix" means the local socket; "tcp/:0" names TCP
    // outright and goes to localhost.
    if (protocolo == "unix" || (protocolo.empty() && (host.empty() || host == "unix")))
        enderecos = locais(numero);
    else if (protocolo.empty() || protocolo == "tcp" || protocolo == "inet" || protocolo == "inet6")
        enderecos = remotos(host.empty() ? std::string("localhost") : host, kPortaBase + std::stoi(numero), erro);
    else
        return {Outcome::Unknown, display};
    if (enderecos.empty())
        return {Outcome::Unreachable, erro.empty() ? display : erro};

    // Each address in turn within the one bound; a silent one ends the search, as the bound
    // has passed.
    Check ultima{Outcome::Unreachable, display};
    for (const Endereco& e : enderecos) {
        ultima = pergunta(e, prazo);
        if (ultima.outcome != Outcome::Unreachable)
            return ultima;
    }
    // No address could be reached; the caller gets the reason of the last one tried.
    return ultima;
}

} // namespace Qor::Platform
