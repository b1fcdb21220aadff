#include "TransportePoco.h"

#include <Qor/KMS/Web/PocoClienteWeb.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/ProcessRecord.h>
#include <Qor/Platform/ProcessTable.h>
#include <Qor/Platform/Sockets.h>

#include <Poco/AutoPtr.h>
#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Logger.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/MediaType.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/Utility.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>
#include <sstream>
#include <thread>
#include <string_view>
#include <utility>

namespace Qor::KMS::Web {

namespace {

// The network library's buffer pools, its statics and OpenSSL's tables take locks of their own
// for moments between the waits on the network: every call of the transport is a section a fork
// waits for (ForkHandlers::Section), and each wait on the network steps out of it (Outside), so
// that a fork never waits for the network and a child never finds such a lock held.
using NaRede = Qor::Platform::ForkHandlers::Section;
using NaEspera = Qor::Platform::ForkHandlers::Outside;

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
    bool saindo = false;

    // Whether a thread other than the calling one is inside a call.
    bool outraDentro() const
    {
        const std::thread::id esta = std::this_thread::get_id();
        return std::any_of(dentro.begin(), dentro.end(), [esta](std::thread::id t) { return t != esta; });
    }
};

// A forked child has none of its parent's calls: it waits for none of them at its exit and
// ends no read of a connection it shares with the parent.
Qor::Platform::ProcessRecord<Chamadas> g_chamadas;

[[noreturn]] void recusaNaSaida()
{
    throw ExcecaoConexao("O processo está terminando", std::string());
}

// One call of the transport, from its start to its end, counted once per thread (a call may
// make another); refused once the exit began. The threads are listed by their identity rather
// than counted in thread-local memory, which a library loaded at run time would have made anew
// for each thread.
class Chamada {
public:
    Chamada()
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
    ~Chamada()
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
    explicit EsperaNaRede(std::intptr_t socket) : socket_(socket)
    {
        Chamadas& c = g_chamadas.get();
        std::lock_guard<std::mutex> trava(c.mutex);
        if (c.saindo)
            throw Poco::Net::ConnectionAbortedException("O processo está terminando");
        c.esperas.push_back(socket_);
    }
    ~EsperaNaRede()
    {
        Chamadas& c = g_chamadas.get();
        std::lock_guard<std::mutex> trava(c.mutex);
        const auto esta = std::find(c.esperas.begin(), c.esperas.end(), socket_);
        if (esta != c.esperas.end())
            c.esperas.erase(esta);
    }
    EsperaNaRede(const EsperaNaRede&) = delete;
    EsperaNaRede& operator=(const EsperaNaRede&) = delete;

private:
    const NaEspera foraDaSecao_;
    const std::intptr_t socket_;
};

void chamadasNoFilho()
{
    g_chamadas.forgetInChild();
}

// This library is never unloaded (TransporteHttps keeps it for the process's life).
const bool g_chamadasNoFork = (Qor::Platform::ForkHandlers::add(nullptr, nullptr, &chamadasNoFilho), true);

// The exit's first step in this library (see Chamadas). The wait is bounded: a step that no
// socket's end can cut (a name look-up) may outlast it, and the exit goes on without it. The
// exit's own thread, if it was inside a call, is not waited for.
void comecaSaida()
{
    TransporteHttps::comecaSaida();
    Chamadas& c = g_chamadas.get();
    std::unique_lock<std::mutex> trava(c.mutex);
    c.saindo = true;
    for (const std::intptr_t socket : c.esperas)
        Qor::Platform::Sockets::endReading(socket);
    c.mudou.wait_for(trava, std::chrono::seconds(1), [&] { return !c.outraDentro(); });
}

// Once per process and never undone: releasing the last count would shut the process-wide SSL
// manager down under the feet of every other client. Nor does OpenSSL undo it at the process's
// exit, where a thread may still be in a request (unless the host set it up first).
void inicializaTls()
{
    static std::once_flag flag;
    std::call_once(flag, [] {
        const NaRede naRede;
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS
                             | OPENSSL_INIT_NO_ATEXIT,
                         nullptr);
        Poco::Net::initializeSSL();
    });
}

// The body of an answer, at most ClienteWebServiceBase::maximoDaResposta bytes: one that says
// it is longer is refused before a byte of it is read, one that grows past it while it comes is
// refused there. One that ends before the length it said was cut on its way. semCorpo: an
// answer that has none whatever its header says (to a HEAD).
std::string leCorpo(std::istream& in, const Poco::Net::HTTPResponse& resposta, bool semCorpo = false)
{
    const NaRede naRede;
    constexpr std::size_t maximo = ClienteWebServiceBase::maximoDaResposta;
    const auto grandeDemais = [] {
        const NaRede naRede;
        return Poco::Net::MessageException("The answer is larger than " + std::to_string(maximo) + " bytes");
    };
    const bool temTamanho = !semCorpo && resposta.hasContentLength()
        && resposta.getStatus() != Poco::Net::HTTPResponse::HTTP_NO_CONTENT
        && resposta.getStatus() != Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED;
    if (temTamanho && static_cast<std::uint64_t>(resposta.getContentLength64()) > maximo)
        throw grandeDemais();
    // A failure while reading (the deadline, a reset) is the request's failure, not the end of
    // a shorter body: the stream gives the library's exception back.
    in.exceptions(std::ios::badbit);
    std::string corpo;
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n > maximo - corpo.size())
            throw grandeDemais();
        corpo.append(buffer, n);
    }
    if (temTamanho && corpo.size() < static_cast<std::uint64_t>(resposta.getContentLength64()))
        throw Poco::Net::MessageException("The answer ended after " + std::to_string(corpo.size())
                                          + " of the " + std::to_string(resposta.getContentLength64())
                                          + " bytes it said it had");
    return corpo;
}

// A failure of the TLS layer that is the connection's end under it, with no word of TLS (the
// peer, or something on the way, closed or reset it), is thrown as the connection fault it is;
// any other is left to its caller.
void lancaSeCortada(const Poco::Net::SSLException& e)
{
    const NaRede naRede;
    static const char* const fimInesperado =
        ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING));
    if (dynamic_cast<const Poco::Net::SSLConnectionUnexpectedlyClosedException*>(&e) != nullptr
        || (fimInesperado != nullptr && e.message().find(fimInesperado) != std::string::npos))
        throw Poco::Net::ConnectionResetException("The connection was closed by the peer");
}

// Why OpenSSL refused the peer's chain in the handshake under way on this thread (its
// verification runs there), for the log: 0 when it did not.
thread_local long t_recusaDaCadeia = X509_V_OK;

int anotaRecusaDaCadeia(int aceita, X509_STORE_CTX* cadeia)
{
    const NaRede naRede;
    if (aceita == 0 && t_recusaDaCadeia == X509_V_OK)
        t_recusaDaCadeia = X509_STORE_CTX_get_error(cadeia);
    return aceita;
}

// The connection under the TLS socket: its descriptor is opened close-on-exec, so that a program
// the host starts by its own means (fork and exec, closing nothing) never holds the user's
// connection to the service. The library opens it on each connect, a reconnection's too.
class SocketTcpSemHeranca : public Poco::Net::StreamSocketImpl {
protected:
    void init(int af) override
    {
        const NaRede naRede;
        const std::intptr_t fd = Qor::Platform::Sockets::newStreamSocket(af);
        if (fd < 0)
            error();
        reset(static_cast<poco_socket_t>(fd));
    }
};

// A TLS socket whose waits all end at the deadline of the request under way: connecting, the
// handshake, every write and every read. The library waits up to twice a socket time-out inside
// one step (a poll after the timed-out read), and a server that sends a byte now and then would
// restart each wait: so every step waits at most half of what is left and the deadline is
// checked before each. The socket's time-out is changed only when the one it has is longer than
// that (a system call each).
class SocketComPrazo : public Poco::Net::SecureStreamSocketImpl {
public:
    using Relogio = std::chrono::steady_clock;
    using Fim = std::shared_ptr<std::optional<Relogio::time_point>>;

    SocketComPrazo(Poco::Net::Context::Ptr ctx, Fim fim)
        : SocketComPrazo(Poco::AutoPtr<SocketTcpSemHeranca>(new SocketTcpSemHeranca), std::move(ctx), std::move(fim))
    {
    }

    // For the next connection only: the request for a proxy's tunnel (its text), sent on the
    // connection in the clear before the handshake, which then runs through the tunnel.
    void pedeTunel(std::optional<std::string> pedido) { tunel_ = std::move(pedido); }

    void connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) override
    {
        const NaRede naRede;
        // A new connection has the session's time-outs again.
        recebe_ = envia_ = Espera();
        const std::optional<std::string> tunel = std::exchange(tunel_, std::nullopt);
        // Before the library makes the socket there is none to end: the TCP connection's wait
        // ends at its own time.
        if (!*fim_ && !tunel) {
            const EsperaNaRede espera(sockfd());
            SecureStreamSocketImpl::connect(address, timeout);
            return;
        }
        // Outside a request (none connects there) the connection's own time-out bounds it.
        const Relogio::time_point fim =
            *fim_ ? **fim_ : Relogio::now() + std::chrono::microseconds(timeout.totalMicroseconds());
        // The library's connect would shake hands within time-outs of its own: the TCP
        // connection takes what is left, the handshake runs here in bounded steps.
        setLazyHandshake(true);
        {
            const EsperaNaRede espera(sockfd());
            SecureStreamSocketImpl::connect(address, Poco::Timespan(resta(fim).count()));
        }
        if (tunel)
            abreTunel(*tunel, fim);
        // The handshake's steps run inside the request's section and only its waits for the server
        // outside it: while it lasts the connection does not block, so each step does what the
        // data that came allows and says what it waits for. OpenSSL's process-wide locks (its
        // tables, its random source) are taken inside the steps, never across a wait.
        struct BloqueiaDeNovo {
            SocketTcpSemHeranca* tcp;
            ~BloqueiaDeNovo()
            {
                try {
                    tcp->setBlocking(true);
                } catch (const Poco::Exception&) {
                    // A connection already closed: the next one blocks again (its connect does).
                }
            }
        } depois{tcp_};
        tcp_->setBlocking(false);
        int feito = 0;
        t_recusaDaCadeia = X509_V_OK;
        for (;;) {
            try {
                feito = completeHandshake();
            } catch (const Poco::Net::SSLException& e) {
                if (t_recusaDaCadeia == X509_V_OK)
                    throw;
                throw Poco::Net::SSLException(e.message() + " ("
                                              + X509_verify_cert_error_string(t_recusaDaCadeia) + ")");
            }
            if (feito != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ
                && feito != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE)
                break;
            const int modo = feito == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ
                                 ? Poco::Net::Socket::SELECT_READ
                                 : Poco::Net::Socket::SELECT_WRITE;
            const EsperaNaRede espera(sockfd());
            if (!tcp_->poll(Poco::Timespan(resta(fim).count()), modo))
                throw Poco::TimeoutException("handshake step");
        }
        if (feito != 1)
            throw Poco::Net::SSLConnectionUnexpectedlyClosedException();
        verifyPeerCertificate();
    }

    int receiveBytes(void* buffer, int length, int flags) override
    {
        const EsperaNaRede espera(sockfd());
        return aguarda(
            recebe_, [this](const Poco::Timespan& t) { setReceiveTimeout(t); },
            [&] { return SecureStreamSocketImpl::receiveBytes(buffer, length, flags); });
    }

    int sendBytes(const void* buffer, int length, int flags) override
    {
        const EsperaNaRede espera(sockfd());
        return aguarda(
            envia_, [this](const Poco::Timespan& t) { setSendTimeout(t); },
            [&] { return SecureStreamSocketImpl::sendBytes(buffer, length, flags); });
    }

private:
    // The library takes a reference of its own to the connection it is given, and keeps it for
    // as long as this socket lives (a new connection reopens it).
    SocketComPrazo(Poco::AutoPtr<SocketTcpSemHeranca> tcp, Poco::Net::Context::Ptr ctx, Fim fim)
        : SecureStreamSocketImpl(tcp.get(), std::move(ctx)), tcp_(tcp.get()), fim_(std::move(fim))
    {
    }

    // The time-out the socket has for one direction (0: not known).
    struct Espera {
        Poco::Timespan::TimeDiff micros = 0;
    };

    // What is left before the deadline; past it, the request has timed out.
    static std::chrono::microseconds resta(Relogio::time_point fim)
    {
        const auto r = std::chrono::duration_cast<std::chrono::microseconds>(fim - Relogio::now());
        if (r.count() <= 0)
            throw Poco::TimeoutException("request deadline passed");
        return r;
    }
    std::chrono::microseconds resta() const { return resta(**fim_); }

    // The proxy's tunnel on the new connection, before the TLS layer sends anything: the
    // request sent in the clear, the header of the answer read, each wait on the proxy outside
    // the request's section and within the deadline. Nothing past that header is read: what
    // follows a tunnel is the service's. An answer other than 200 is refused as the network
    // library's own tunnel refuses it, a header that does not parse as it fails.
    void abreTunel(const std::string& pedido, Relogio::time_point fim)
    {
        const NaRede naRede;
        // A request that fits the new connection's empty buffer: one send, bounded all the same.
        tcp_->setSendTimeout(Poco::Timespan(resta(fim).count()));
        {
            const EsperaNaRede espera(tcp_->sockfd());
            tcp_->sendBytes(pedido.data(), static_cast<int>(pedido.size()), MSG_NOSIGNAL);
        }
        Poco::Net::HTTPResponse resposta;
        do {
            resposta.clear();
            const std::string lido = leCabecalhoEmClaro(fim);
            if (lido.empty())
                throw Poco::Net::ConnectionResetException(
                    "The proxy closed the connection without answering the tunnel's request");
            std::istringstream cabecalho(lido);
            resposta.read(cabecalho);
        } while (resposta.getStatus() == Poco::Net::HTTPResponse::HTTP_CONTINUE);
        if (resposta.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
            throw Poco::Net::HTTPException("Cannot establish proxy connection", resposta.getReason());
    }

    // The bytes of one header that come on the connection, up to its empty line, or up to the
    // connection's end. Each read looks at what came without taking it, and takes only what
    // belongs to the header.
    std::string leCabecalhoEmClaro(Relogio::time_point fim)
    {
        const NaRede naRede;
        constexpr std::string_view fimDoCabecalho = "\r\n\r\n";
        // Far more than a proxy's answer says before its tunnel.
        constexpr std::size_t maximo = 64 * 1024;
        std::string lido;
        char buffer[4096];
        for (;;) {
            tcp_->setReceiveTimeout(Poco::Timespan(resta(fim).count()));
            int vistos = 0;
            {
                const EsperaNaRede espera(tcp_->sockfd());
                vistos = tcp_->receiveBytes(buffer, sizeof buffer, MSG_PEEK);
            }
            if (vistos <= 0)
                return lido;
            const std::size_t antes = lido.size();
            lido.append(buffer, static_cast<std::size_t>(vistos));
            // The empty line may begin in what was taken before.
            const std::size_t fimEm = lido.find(fimDoCabecalho, antes < 3 ? 0 : antes - 3);
            const std::size_t meus =
                fimEm == std::string::npos ? lido.size() : fimEm + fimDoCabecalho.size();
            lido.resize(meus);
            // Already there: taking them does not wait.
            for (std::size_t tomados = antes; tomados < meus;) {
                const std::size_t parte = std::min(meus - tomados, sizeof buffer);
                const int n = tcp_->receiveBytes(buffer, static_cast<int>(parte));
                if (n <= 0)
                    throw Poco::Net::ConnectionResetException("proxy connection");
                tomados += static_cast<std::size_t>(n);
            }
            if (fimEm != std::string::npos)
                return lido;
            if (lido.size() > maximo)
                throw Poco::Net::MessageException("The proxy's answer has too long a header");
        }
    }

    template <typename Define, typename Passo>
    int aguarda(Espera& espera, Define&& define, Passo&& umPasso)
    {
        // A connection cut under TLS fails as the connection fault it is.
        const auto passo = [&] {
            try {
                return umPasso();
            } catch (const Poco::Net::SSLException& e) {
                lancaSeCortada(e);
                throw;
            }
        };
        if (!*fim_)
            return passo();
        for (;;) {
            // Kept while between an eighth and a half of what is left, so that requests in a
            // row (each with a new deadline) reuse it; set to a third otherwise.
            const Poco::Timespan::TimeDiff resto = resta().count();
            if (espera.micros == 0 || espera.micros > resto / 2 || espera.micros < resto / 8) {
                espera.micros = std::max<Poco::Timespan::TimeDiff>(resto / 3, 1000);
                define(Poco::Timespan(espera.micros));
            }
            try {
                return passo();
            } catch (const Poco::TimeoutException&) {
                // Time left: wait again.
            }
        }
    }

    SocketTcpSemHeranca* const tcp_;
    Fim fim_;
    Espera recebe_;
    Espera envia_;
    std::optional<std::string> tunel_;
};

class SocketComPrazoHandle : public Poco::Net::SecureStreamSocket {
public:
    explicit SocketComPrazoHandle(Poco::Net::SocketImpl* impl) : SecureStreamSocket(impl) {}
};

// A session that must not be destroyed, kept where it can still be reached rather than dropped
// on the floor: a connection a forked child inherited, which stays open for the parent and is
// never used again here; a session once the process's exit began (see EncerraNaSaida).
void guardaSessao(std::shared_ptr<Poco::Net::HTTPSClientSession> sessao)
{
    static std::mutex mutex;
    static auto* const herdadas = new std::vector<std::shared_ptr<Poco::Net::HTTPSClientSession>>;
    std::lock_guard<std::mutex> trava(mutex);
    herdadas->push_back(std::move(sessao));
}

// The request's deadline, `limite` from the start of its call.
void comecaPrazo(Poco::Net::HTTPSClientSession& s,
                 std::optional<std::chrono::steady_clock::time_point>& prazo,
                 const Poco::Timespan& limite,
                 std::chrono::steady_clock::time_point inicio)
{
    prazo = inicio + std::chrono::microseconds(limite.totalMicroseconds());
    // The socket bounds each step by what is left of the deadline; these only start it.
    s.setTimeout(limite, limite, limite);
}

// The addresses of a host's port, every one the name has (one of a family the machine cannot
// reach fails at once, and the next is tried). A name is looked up outside the fork's section:
// the look-up waits on the network (a DNS query), and neither the network library's look-up nor
// the C library's resolver holds a lock across that wait. It cannot be bounded without a thread
// of its own, which a library in another program's process must not leave behind: it lasts what
// the resolver's own time-outs allow (resolv.conf), and one that ends past the request's
// deadline fails the request as that deadline's time-out.
std::vector<Poco::Net::SocketAddress>
enderecosDe(const std::string& host, Poco::UInt16 porta,
            const std::optional<std::chrono::steady_clock::time_point>& prazo)
{
    const NaRede naRede;
    Poco::Net::IPAddress ip;
    if (Poco::Net::IPAddress::tryParse(host, ip))
        return {Poco::Net::SocketAddress(ip, porta)};
    const TransporteHttps::Resolucao resolucao = TransporteHttps::resolucao();
    std::vector<Poco::Net::SocketAddress> enderecos;
    {
        const NaEspera foraDaSecao;
        if (resolucao != nullptr) {
            enderecos.emplace_back(resolucao(host), porta);
        } else {
            const Poco::Net::HostEntry nome = Poco::Net::DNS::hostByName(host, 0);
            for (const Poco::Net::IPAddress& a : nome.addresses())
                enderecos.emplace_back(a, porta);
        }
    }
    if (prazo && std::chrono::steady_clock::now() >= *prazo)
        throw Poco::TimeoutException("request deadline passed in the host name look-up");
    if (enderecos.empty())
        throw Poco::Net::NoAddressFoundException(host);
    return enderecos;
}

Poco::UInt16 portaDe(const Poco::URI& uri)
{
    return uri.getPort(); // the explicit port, else the scheme's well-known one
}

std::string alvoDe(const Poco::URI& uri)
{
    std::string alvo = uri.getPathEtc();
    return alvo.empty() ? "/" : alvo;
}

// The CA bundle as OpenSSL holds it, decoded once for each content of the file and shared by the
// contexts of the process (the KMS client's, the portal's, each download's): decoding a system
// bundle takes longer than a whole request, reading and comparing its bytes does not. A folder
// of hashed certificates is left to the context, which looks them up one by one anyway. Null
// when the bundle is to be read there.
X509_STORE* repositorioDaCA(const std::string& caminho)
{
    if (caminho.empty())
        return nullptr;
    std::ifstream arquivo(caminho, std::ios::binary);
    if (!arquivo)
        return nullptr;
    std::string conteudo((std::istreambuf_iterator<char>(arquivo)), std::istreambuf_iterator<char>());
    if (arquivo.bad() || conteudo.empty())
        return nullptr;
    struct Lido {
        std::string caminho;
        std::string conteudo;
        X509_STORE* repositorio = nullptr;
    };
    // Never destroyed: a context may outlive the static objects of the process.
    static std::mutex mutex;
    static auto* const lidos = new std::vector<Lido>;
    std::lock_guard<std::mutex> trava(mutex);
    auto lido = std::find_if(lidos->begin(), lidos->end(), [&](const Lido& l) { return l.caminho == caminho; });
    if (lido != lidos->end() && lido->conteudo == conteudo) {
        X509_STORE_up_ref(lido->repositorio);
        return lido->repositorio;
    }
    // As OpenSSL reads a CA file: every certificate and revocation list of its PEM blocks, and
    // none at all is an error.
    X509_STORE* novo = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(conteudo.data(), static_cast<int>(conteudo.size()));
    STACK_OF(X509_INFO)* blocos = bio != nullptr ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    int lidosDoArquivo = 0;
    bool falhou = novo == nullptr || blocos == nullptr;
    for (int i = 0; !falhou && i < sk_X509_INFO_num(blocos); ++i) {
        X509_INFO* bloco = sk_X509_INFO_value(blocos, i);
        if (bloco->x509 != nullptr) {
            falhou = X509_STORE_add_cert(novo, bloco->x509) != 1;
            ++lidosDoArquivo;
        }
        if (!falhou && bloco->crl != nullptr) {
            falhou = X509_STORE_add_crl(novo, bloco->crl) != 1;
            ++lidosDoArquivo;
        }
    }
    sk_X509_INFO_pop_free(blocos, X509_INFO_free);
    if (falhou || lidosDoArquivo == 0) {
        X509_STORE_free(novo);
        throw Poco::Net::SSLContextException("Cannot load CA file/directory at " + caminho,
                                             Poco::Net::Utility::getLastError());
    }
    if (lido == lidos->end())
        lido = lidos->insert(lidos->end(), Lido{caminho, std::string(), nullptr});
    X509_STORE_free(lido->repositorio);
    lido->conteudo = std::move(conteudo);
    lido->repositorio = novo;
    X509_STORE_up_ref(novo);
    return novo;
}


// From the exit's first destructor here (this library's static objects are made after the
// network library's and go before them): see comecaSaida. A session gives its buffers back to
// the network library's pools when it goes, and its context to OpenSSL, both of which the exit
// may destroy: so from then on no session is destroyed any more either.
struct EncerraNaSaida {
    ~EncerraNaSaida() { comecaSaida(); }
} g_encerraNaSaida;
} // namespace

// A session whose connection may be kept between requests, each new connection made to an
// address looked up outside the fork's section.
class TransportePoco::Sessao : public Poco::Net::HTTPSClientSession {
public:
    using HTTPSClientSession::HTTPSClientSession;

    // The deadline of the request under way, which the host name's look-up is held to.
    void limitaPor(std::shared_ptr<Prazo> prazo) { prazo_ = std::move(prazo); }

    // The library's sendRequest opens the connection it needs after a look-up of the host's
    // name inside the request's section (its reconnect): a fork would wait for as long as a
    // name look-up lasts (a resolver's time-outs: seconds). So that connection is opened here
    // first, when the library would open one: the name looked up outside the section, the
    // connection made to that address inside it through the session's own connect, which gives
    // the host's name to the TLS layer (SNI, the certificate's check); the Host header is the
    // name too. Through a proxy, the same for the proxy's name and its tunnel (see conecta).
    std::ostream& sendRequest(Poco::Net::HTTPRequest& request) override
    {
        const NaRede naRede;
        struct Enviado {
            Sessao& s;
            ~Enviado() { s.aberta_ = false; }
        } enviado{*this};
        // The library's own test before it sends a request.
        if (!pelaBiblioteca() && (!connected() || !getKeepAlive() || mustReconnect())) {
            close();
            conecta();
            aberta_ = true;
        }
        primeiraEscrita_ = true;
        return HTTPSClientSession::sendRequest(request);
    }

    // Whether the connection kept from an earlier request can no longer carry one. Between two
    // requests nothing is due on it: anything there to read is the peer's close (a restart of
    // the service, its idle time-out) or bytes nobody asked for. A request sent on it would be
    // lost or paired with the wrong answer, and whether it reached the service could not be
    // known; so it is never sent there. Looked at without waiting, and with one system call:
    // every request pays for the look.
    bool conexaoOciosaPerdida()
    {
        if (!connected())
            return false;
        try {
            return buffered() > 0 || socket().available() > 0
                || Qor::Platform::Sockets::inputPending(socket().impl()->sockfd());
        } catch (const Poco::Exception&) {
            return true;
        }
    }

protected:
    // A connection opened for the request under way is not one to reopen.
    bool mustReconnect() const override
    {
        const NaRede naRede;
        return !aberta_ && HTTPSClientSession::mustReconnect();
    }

    // The library writes a request's first bytes again on a new connection when the write on a
    // kept one fails (its write, through its reconnect): so does this, with the connection
    // opened as sendRequest opens it.
    int write(const char* buffer, std::streamsize length) override
    {
        const NaRede naRede;
        if (pelaBiblioteca())
            return HTTPSClientSession::write(buffer, length);
        if (!primeiraEscrita_)
            return HTTPSession::write(buffer, length);
        primeiraEscrita_ = false;
        try {
            return HTTPSession::write(buffer, length);
        } catch (const Poco::IOException&) {
            close();
            conecta();
            const int escritos = HTTPSession::write(buffer, length);
            clearException();
            return escritos;
        }
    }

private:
    // Whether the connections go through a proxy: one is set, and the host is not on the
    // library's list of those it bypasses.
    bool peloProxy() const { return !getProxyHost().empty() && !bypassProxy(); }

    // Whether the library opens the connections itself: through a proxy whose authentication
    // takes a challenge first (Digest, NTLM), which only a host's own process-wide proxy
    // settings for the library ask for; the library answers it on connections of its own.
    bool pelaBiblioteca() const
    {
        const ProxyAuthentication metodo = getProxyConfig().authMethod;
        return peloProxy() && metodo != PROXY_AUTH_NONE && metodo != PROXY_AUTH_HTTP_BASIC;
    }

    // A new connection to the host's address; through a proxy, to the proxy's, and a tunnel
    // from there to the host. The library's own tunnel would look up the proxy's name, connect
    // to it and wait for its answer on a connection of its own, all inside the request's
    // section: here the proxy's name is looked up outside it as the host's is, and the
    // session's own socket asks for the tunnel before its handshake, each wait outside the
    // section and within the request's deadline. For that connection the library's connect is
    // told of no proxy: it connects the socket to the address it is given, the TLS layer
    // naming the host as on a direct connection.
    void conecta()
    {
        const NaRede naRede;
        const Prazo prazo = prazo_ ? *prazo_ : Prazo();
        if (!peloProxy()) {
            aCadaEndereco(enderecosDe(getHost(), getPort(), prazo),
                          [this](const Poco::Net::SocketAddress& a) { HTTPSClientSession::connect(a); });
            return;
        }
        const std::vector<Poco::Net::SocketAddress> proxies = enderecosDe(getProxyHost(), getProxyPort(), prazo);
        auto* const socketComPrazo = dynamic_cast<SocketComPrazo*>(socket().impl());
        if (socketComPrazo == nullptr)
            throw Poco::IllegalStateException("session without its own socket");
        const ProxyConfig comProxy = getProxyConfig();
        struct DeVolta {
            Sessao& s;
            SocketComPrazo& socket;
            const ProxyConfig& configuracao;
            ~DeVolta()
            {
                const NaRede naRede;
                socket.pedeTunel(std::nullopt);
                s.setProxyConfig(configuracao);
            }
        } deVolta{*this, *socketComPrazo, comProxy};
        const std::string tunel = pedidoDeTunel();
        ProxyConfig semProxy = comProxy;
        semProxy.host.clear();
        setProxyConfig(semProxy);
        aCadaEndereco(proxies, [&](const Poco::Net::SocketAddress& a) {
            socketComPrazo->pedeTunel(tunel);
            HTTPSClientSession::connect(a);
        });
    }

    // Connects to each address in turn until one takes the connection, within the request's
    // deadline: one that refuses it, cannot be reached or drops the connection before the
    // request goes (a reset in the handshake, a proxy that closes without answering) gives way to
    // the next, since nothing of the request has left. What the peer refuses (its TLS, a proxy's
    // answer other than 200) is the request's.
    template <typename Conecta>
    void aCadaEndereco(const std::vector<Poco::Net::SocketAddress>& enderecos, Conecta&& conecta)
    {
        for (std::size_t i = 0;; ++i) {
            try {
                conecta(enderecos[i]);
                return;
            } catch (const Poco::Net::SSLException&) {
                throw;
            } catch (const Poco::Net::HTTPException&) {
                throw;
            } catch (const Poco::Net::NetException&) {
                if (i + 1 >= enderecos.size())
                    throw;
                close();
            }
        }
    }

    // The request for a tunnel to the host, as the library makes its own: the host's name and
    // port, the connection to the proxy kept, the proxy's credentials as configured (Basic).
    std::string pedidoDeTunel()
    {
        const NaRede naRede;
        Poco::Net::HTTPRequest pedido(Poco::Net::HTTPRequest::HTTP_CONNECT,
                                      getHost() + ":" + std::to_string(getPort()),
                                      Poco::Net::HTTPMessage::HTTP_1_1);
        pedido.set(Poco::Net::HTTPMessage::PROXY_CONNECTION, Poco::Net::HTTPMessage::CONNECTION_KEEP_ALIVE);
        pedido.set(Poco::Net::HTTPRequest::HOST, getHost());
        proxyAuthenticateImpl(pedido, getProxyConfig());
        std::ostringstream texto;
        pedido.write(texto);
        return texto.str();
    }

    std::shared_ptr<Prazo> prazo_;
    // Whether the connection was opened by the request under way; whether its first write is
    // still to come.
    bool aberta_ = false;
    bool primeiraEscrita_ = false;
};

TransportePoco::TransportePoco(const ConfiguracaoServico& configuracao)
    : configuracao(configuracao), uri(configuracao.getUrl()), prazo(std::make_shared<Prazo>())
{
    // The library's one-time start is made once per process (std::call_once), which a fork
    // leaves sound.
    inicializaTls();
}

void TransportePoco::prepara()
{
    const Chamada chamada;
    const NaRede naRede;
    sessaoPronta();
}

Poco::Net::HTTPSClientSession& TransportePoco::sessaoPronta()
{
    const NaRede naRede;
    deixaSessaoDoPai();
    if (!sessao) {
        if (TransporteHttps::saidaComecou())
            recusaNaSaida();
        if (!contexto)
            contexto = criaContexto(uri.getHost(), true);
        sessao = novaSessao(uri, contexto, prazo);
        processoDaSessao = Qor::Platform::ProcessTable::currentPid();
    } else if (sessao->conexaoOciosaPerdida()) {
        // The next request opens a new connection.
        sessao->reset();
    }
    return *sessao;
}

TransportePoco::~TransportePoco()
{
    encerraSessao();
}

void TransportePoco::encerraSessao()
{
    const NaRede naRede;
    deixaSessaoDoPai();
    if (TransporteHttps::saidaComecou()) {
        if (sessao)
            guardaSessao(std::move(sessao));
        if (contexto)
            (void)contexto.duplicate();
    }
    sessao.reset();
    contexto = nullptr;
}

void TransportePoco::deixaSessaoDoPai()
{
    // The connection is the parent's: closing it here would end its TLS session for the parent
    // as well, so it is left as it is. So is the TLS context it was made in (a context is made
    // with its session): a handshake of a parent's thread may have held its locks at the fork.
    if (sessao && processoDaSessao != Qor::Platform::ProcessTable::currentPid()) {
        guardaSessao(std::move(sessao));
        sessao.reset();
        if (contexto)
            (void)contexto.duplicate();
        contexto = nullptr;
    }
}

Poco::Net::Context::Ptr TransportePoco::criaContexto(const std::string& host,
                                                     bool comCertificadoCliente) const
{
    const NaRede naRede;
    const ParametrosSSL& ssl = configuracao.parametrosSSL;
    X509_STORE* repositorio = repositorioDaCA(ssl.caminhoCA);
    Poco::Net::Context::Params params;
    params.caLocation = repositorio != nullptr ? std::string() : ssl.caminhoCA;
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    params.verificationDepth = 9;
    params.loadDefaultCAs = false;
    params.cipherList = PocoClienteWeb::cipherList;
    Poco::Net::Context::Ptr ctx;
    try {
        ctx = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    } catch (...) {
        X509_STORE_free(repositorio);
        throw;
    }
    if (repositorio != nullptr) {
        SSL_CTX_set1_cert_store(ctx->sslContext(), repositorio);
        X509_STORE_free(repositorio);
    }

    // A chain that does not verify ends the handshake, decided by OpenSSL alone: the process-wide
    // manager's certificate handlers (which may ask on a console) are never consulted.
    SSL_CTX_set_verify(ctx->sslContext(), SSL_VERIFY_PEER, &anotaRecusaDaCadeia);
    // The host name is checked inside the handshake too, for every host: the library's own
    // check after it exempts loopback addresses.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx->sslContext());
    Poco::Net::IPAddress ip;
    if (Poco::Net::IPAddress::tryParse(host, ip))
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());

    if (comCertificadoCliente && ssl.temCertificadoCliente()) {
        std::istringstream certificado(ssl.certificadoCliente);
        ctx->useCertificate(Poco::Crypto::X509Certificate(certificado));
        std::istringstream chave(ssl.chavePrivada);
        ctx->usePrivateKey(Poco::Crypto::EVPPKey(nullptr, &chave, ssl.senhaChave));
    }
    return ctx;
}

std::unique_ptr<TransportePoco::Sessao>
TransportePoco::novaSessao(const Poco::URI& endereco, Poco::Net::Context::Ptr ctx,
                           const std::shared_ptr<Prazo>& fim) const
{
    const NaRede naRede;
    auto s = std::make_unique<Sessao>(
        SocketComPrazoHandle(new SocketComPrazo(std::move(ctx), fim)));
    s->limitaPor(fim);
    // Kept alive, so that the connection Sessao opens before a request is the one it goes on (the
    // library closes one that is not before each request): a request that wants it closed after
    // it says so itself (Connection: close).
    s->setKeepAlive(true);
    s->setHost(endereco.getHost());
    s->setPort(portaDe(endereco));
    configuraProxy(*s);
    return s;
}

void TransportePoco::configuraProxy(Poco::Net::HTTPSClientSession& s) const
{
    const NaRede naRede;
    const ConfiguracaoProxy& proxy = configuracao.proxy;
    if (proxy.usarProxySO || !proxy.host.empty()) {
        s.setProxy(proxy.host, proxy.porta);
        if (!proxy.login.empty())
            s.setProxyCredentials(proxy.login, proxy.senha);
    }
}

std::string TransportePoco::doRequest(const std::string& path, const std::string& body,
                                      const std::string& query,
                                      const ClienteWebServiceBase::Cabecalhos& headers,
                                      const std::string& method, const std::string& contentType,
                                      std::int32_t* status, std::uint32_t* totalCount,
                                      std::int32_t segundosExtras)
{
    // Looked up only for a failure: the map of loggers is shared and locked.
    const auto log = []() -> Poco::Logger& {
        return Poco::Logger::get("Qor::KMS::Web::PocoClienteWeb::doRequest");
    };
    const auto inicio = std::chrono::steady_clock::now();
    // Between requests a kept-alive connection waits without a deadline.
    struct FimDoPedido {
        Prazo& prazo;
        ~FimDoPedido() { prazo.reset(); }
    } fimDoPedido{*prazo};
    std::string corpo;
    std::string tipoResposta;
    const Chamada chamada;
    const NaRede naRede;
    // A failure once the exit began is the exit's (its wait was ended): the session is left as
    // it is, and the request fails as one refused.
    const auto falha = [&](const char* classe, const Poco::Exception& e) {
        const NaRede naRede;
        log().error(classe + e.displayText());
        if (TransporteHttps::saidaComecou())
            recusaNaSaida();
        if (sessao)
            sessao->reset();
    };
    try {
        Poco::Net::HTTPSClientSession& conexao = sessaoPronta();
        Poco::Net::HTTPRequest request(method, path + query, Poco::Net::HTTPMessage::HTTP_1_1);
        request.add("Accept", "*/*");
        request.setKeepAlive(true);
        for (const auto& [nome, valor] : headers)
            request.add(nome, valor);
        if (!body.empty()) {
            // The one type every request of the service sends needs no parsing.
            if (contentType == "application/json")
                request.setContentType(contentType);
            else
                request.setContentType(Poco::Net::MediaType(contentType));
            request.setContentLength(static_cast<std::streamsize>(body.size()));
        }

        const Poco::Timespan limite(static_cast<long>(configuracao.timeout) + segundosExtras, 0);
        comecaPrazo(conexao, *prazo, limite, inicio);

        std::ostream& out = conexao.sendRequest(request);
        if (!body.empty())
            out.write(body.data(), static_cast<std::streamsize>(body.size()));

        Poco::Net::HTTPResponse response;
        std::istream& in = conexao.receiveResponse(response);
        corpo = leCorpo(in, response, method == Poco::Net::HTTPRequest::HTTP_HEAD);
        // The exit may have cut the answer short: it is not taken.
        if (TransporteHttps::saidaComecou())
            recusaNaSaida();

        unsigned total = 0;
        if (!response.has("X-Total-Count")
            || !Poco::NumberParser::tryParseUnsigned(response.get("X-Total-Count"), total, ','))
            total = 0;
        *totalCount = total;
        *status = static_cast<std::int32_t>(response.getStatus());
        tipoResposta = response.getContentType();
    } catch (const Poco::Net::SSLException& e) {
        falha("SSLException: ", e);
        throw ExcecaoSSL(e.message(), std::string());
    } catch (const Poco::Net::NetException& e) {
        falha("NetException: ", e);
        throw ExcecaoConexao(e.message().empty() ? std::string(e.name()) : e.message(), std::string());
    } catch (const Poco::TimeoutException& e) {
        falha("TimeoutException: ", e);
        throw ExcecaoTimeout("Erro de timeout", std::string());
    } catch (const Poco::Exception& e) {
        falha("", e);
        throw Qor::ExcecaoSistema(e.name() + std::string(": ") + e.message());
    }

    if (tipoResposta.empty() || tipoResposta.find("application/json") != std::string::npos
        || tipoResposta.find("image/png") != std::string::npos)
        return corpo;

    log().error("ContentType: " + tipoResposta + " - " + ClienteWebServiceBase::corpoParaLog(corpo));
    throw Qor::ExcecaoCliente();
}

std::vector<unsigned char> TransportePoco::download(const std::string& url)
{
    const Chamada chamada;
    const NaRede naRede;
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::Web::PocoClienteWeb::download");
    // Verified like every other connection, but without the client certificate: a download
    // address is not necessarily the service's.
    Poco::URI endereco(url);
    for (int redirecionamentos = 0;; ++redirecionamentos) {
        auto fim = std::make_shared<Prazo>();
        auto sessaoDownload = novaSessao(endereco, criaContexto(endereco.getHost(), false), fim);
        Poco::Net::HTTPSClientSession& s = *sessaoDownload;
        comecaPrazo(s, *fim, Poco::Timespan(static_cast<long>(configuracao.timeout), 0),
                    std::chrono::steady_clock::now());

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, alvoDe(endereco),
                                       Poco::Net::HTTPMessage::HTTP_1_0);
        request.setKeepAlive(false);
        s.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = s.receiveResponse(response);
        std::string corpo = leCorpo(in, response);

        if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_MOVED_PERMANENTLY
            && response.has("Location")) {
            if (redirecionamentos >= PocoClienteWeb::maxRedirecionamentos) {
                log.error("Too many redirects: " + url);
                throw ExcecaoConexao("Erro de conexão", std::string());
            }
            endereco = Poco::URI(endereco, response.get("Location"));
            continue;
        }
        return std::vector<unsigned char>(corpo.begin(), corpo.end());
    }
}

} // namespace Qor::KMS::Web

extern "C" Qor::KMS::Web::TransporteHttps*
keyhub_web_transporte_poco(const Qor::KMS::Web::ConfiguracaoServico* configuracao)
{
    return new Qor::KMS::Web::TransportePoco(*configuracao);
}
