#include "ChamadasNaRede.h"

#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/KMS/Web/TransporteHttps.h>
#include <Qor/Platform/ProcessRecord.h>
#include <Qor/Platform/Sockets.h>

#include <Poco/Net/NetException.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Qor::KMS::Web {

namespace {

// The process's exit destroys the network library's static objects (its stream pools, its
// header names, its TLS manager) right after this library's, while a host's thread may still be
// in a request: one whose own exit-time clean-up, registered before the load, lets its threads
// go on signing. So the exit's first step here (comecaSaida) closes the way in, ends every
// wait on the network and lets the calls under way unwind while those objects still stand; a
// call that comes later fails before it reaches the library.
struct Chamadas {
    std::mutex mutex;
    std::condition_variable mudou;
    std::vector<std::thread::id> dentro; // the threads inside a call of the transport
    std::vector<std::intptr_t> esperas;  // the sockets they wait on the network through
    std::vector<std::thread::id> naBiblioteca; // the threads in a PassoNaBiblioteca
    bool saindo = false;

    // Whether a thread other than the calling one is listed.
    static bool outra(const std::vector<std::thread::id>& threads)
    {
        const std::thread::id esta = std::this_thread::get_id();
        return std::any_of(threads.begin(), threads.end(), [esta](std::thread::id t) { return t != esta; });
    }
};

// A forked child has none of its parent's calls: it waits for none of them at its exit and
// ends no read of a connection it shares with the parent.
Qor::Platform::ProcessRecord<Chamadas> g_chamadas;

void chamadasNoFilho()
{
    g_chamadas.forgetInChild();
}

// This library is never unloaded (TransporteHttps keeps it for the process's life).
const bool g_chamadasNoFork = (Qor::Platform::ForkHandlers::add(nullptr, nullptr, &chamadasNoFilho), true);

// The exit's first step in this library (see Chamadas). The wait for the calls is bounded: a
// step that no socket's end can cut (a name look-up, a TCP connection's race, both outside the
// network library) may outlast it, and the exit goes on without it; such a thread is refused at
// its next step into the library. The wait for the steps that must not see the library's
// objects go (PassoNaBiblioteca) is not. The exit's own thread, if it was inside a call, is not
// waited for.
void comecaSaida()
{
    TransporteHttps::comecaSaida();
    Chamadas& c = g_chamadas.get();
    std::unique_lock<std::mutex> trava(c.mutex);
    c.saindo = true;
    for (const std::intptr_t socket : c.esperas)
        Qor::Platform::Sockets::endReading(socket);
    c.mudou.wait_for(trava, std::chrono::seconds(1), [&] { return !Chamadas::outra(c.dentro); });
    c.mudou.wait(trava, [&] { return !Chamadas::outra(c.naBiblioteca); });
}

// From the exit's first destructor here (this library's static objects are made after the
// network library's and go before them): see comecaSaida. A session gives its buffers back to
// the network library's pools when it goes, and its context to OpenSSL, both of which the exit
// may destroy: so from then on no session is destroyed any more either.
struct EncerraNaSaida {
    ~EncerraNaSaida() { comecaSaida(); }
} g_encerraNaSaida;

} // namespace

void recusaNaSaida()
{
    throw ExcecaoConexao("O processo está terminando", std::string());
}

Chamada::Chamada()
{
    Chamadas& c = g_chamadas.get();
    std::lock_guard<std::mutex> trava(c.mutex);
    if (c.saindo)
        recusaNaSaida();
    const std::thread::id esta = std::this_thread::get_id();
    if (std::find(c.dentro.begin(), c.dentro.end(), esta) != c.dentro.end())
        return;
    c.dentro.push_back(esta);
    listada_ = true;
}

Chamada::~Chamada()
{
    if (!listada_)
        return;
    Chamadas& c = g_chamadas.get();
    std::lock_guard<std::mutex> trava(c.mutex);
    // A record made anew by a fork lists none of the calls begun before it.
    const auto esta = std::find(c.dentro.begin(), c.dentro.end(), std::this_thread::get_id());
    if (esta != c.dentro.end())
        c.dentro.erase(esta);
    c.mudou.notify_all();
}

EsperaNaRede::EsperaNaRede(std::intptr_t socket) : socket_(socket)
{
    Chamadas& c = g_chamadas.get();
    std::lock_guard<std::mutex> trava(c.mutex);
    if (c.saindo)
        throw Poco::Net::ConnectionAbortedException("O processo está terminando");
    c.esperas.push_back(socket_);
}

EsperaNaRede::~EsperaNaRede()
{
    Chamadas& c = g_chamadas.get();
    std::lock_guard<std::mutex> trava(c.mutex);
    const auto esta = std::find(c.esperas.begin(), c.esperas.end(), socket_);
    if (esta != c.esperas.end())
        c.esperas.erase(esta);
}

PassoNaBiblioteca::PassoNaBiblioteca()
{
    Chamadas& c = g_chamadas.get();
    std::lock_guard<std::mutex> trava(c.mutex);
    if (c.saindo || TransporteHttps::saidaComecou())
        recusaNaSaida();
    c.naBiblioteca.push_back(std::this_thread::get_id());
}

PassoNaBiblioteca::~PassoNaBiblioteca()
{
    Chamadas& c = g_chamadas.get();
    std::lock_guard<std::mutex> trava(c.mutex);
    // A record made anew by a fork lists none of the steps begun before it.
    const auto esta = std::find(c.naBiblioteca.begin(), c.naBiblioteca.end(), std::this_thread::get_id());
    if (esta != c.naBiblioteca.end())
        c.naBiblioteca.erase(esta);
    c.mudou.notify_all();
}

void guardaSessao(std::shared_ptr<Poco::Net::HTTPSClientSession> sessao)
{
    static std::mutex mutex;
    static auto* const herdadas = new std::vector<std::shared_ptr<Poco::Net::HTTPSClientSession>>;
    std::lock_guard<std::mutex> trava(mutex);
    herdadas->push_back(std::move(sessao));
}

} // namespace Qor::KMS::Web
