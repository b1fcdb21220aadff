#pragma once

#include <Qor/Platform/ForkHandlers.h>

#include <Poco/Net/HTTPSClientSession.h>

#include <cstdint>
#include <memory>

namespace Qor::KMS::Web {

// The network library's buffer pools, its statics and OpenSSL's tables take locks of their own
// for moments between the waits on the network: every call of the transport is a section a fork
// waits for (ForkHandlers::Section), and each wait on the network steps out of it (Outside), so
// that a fork never waits for the network and a child never finds such a lock held.
using NaRede = Qor::Platform::ForkHandlers::Section;
using NaEspera = Qor::Platform::ForkHandlers::Outside;

// A call refused because the process's exit began.
[[noreturn]] void recusaNaSaida();

// One call of the transport, from its start to its end, counted once per thread (a call may
// make another); refused once the exit began. The threads are listed by their identity rather
// than counted in thread-local memory, which a library loaded at run time would have made anew
// for each thread.
class Chamada {
public:
    Chamada();
    ~Chamada();
    Chamada(const Chamada&) = delete;
    Chamada& operator=(const Chamada&) = delete;

private:
    bool listada_ = false;
};

// A wait on the network (outside the fork's section) that the exit ends: a read finds the
// connection's end. Begun once the exit did, it fails at once. In the network library's own
// call, so it fails with that library's error, which the call it came from translates.
class EsperaNaRede {
public:
    explicit EsperaNaRede(std::intptr_t socket);
    ~EsperaNaRede();
    EsperaNaRede(const EsperaNaRede&) = delete;
    EsperaNaRede& operator=(const EsperaNaRede&) = delete;

private:
    const NaEspera foraDaSecao_;
    const std::intptr_t socket_;
};

// A step in the TLS library that takes what the process's exit destroys right after this
// library's own end: the library's manager, a singleton every new context registers with, and
// its lock. Unlike a wait on the network, no end of a socket cuts it short, and a thread inside
// it when those objects went would lock a destroyed mutex. So it is entered only while the exit
// has not begun (else the call is refused), and the exit waits for every thread inside one, for
// as long as it takes: such a step only computes (a context's making: OpenSSL's tables, a
// certificate and key already read), and takes no lock the exiting thread holds.
class PassoNaBiblioteca {
public:
    PassoNaBiblioteca();
    ~PassoNaBiblioteca();
    PassoNaBiblioteca(const PassoNaBiblioteca&) = delete;
    PassoNaBiblioteca& operator=(const PassoNaBiblioteca&) = delete;
};

// A session that must not be destroyed, kept where it can still be reached rather than dropped
// on the floor: a connection a forked child inherited, which stays open for the parent and is
// never used again here; a session once the process's exit began (see EncerraNaSaida).
void guardaSessao(std::shared_ptr<Poco::Net::HTTPSClientSession> sessao);

} // namespace Qor::KMS::Web
