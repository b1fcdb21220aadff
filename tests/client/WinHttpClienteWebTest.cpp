#include "ChildProcess.h"
#include "Poll.h"
#include "ScopedEnv.h"
#include "TestEnvironment.h"
#include "ThreadCount.h"
#include "WebFixture.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/KMS/Web/WinHttpClienteWeb.h>
#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/HttpsClient.h>

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using namespace Qor::KMS::Web;
using Qor::Test::ScopedEnv;
using Qor::Test::TestHttpsServer;

namespace {

class WinHttpClienteWebTest : public Qor::Test::WebFixture {
protected:
    // The system proxy is whatever the environment says; each test starts without one.
    Qor::Test::ScopedEnv semProxy{{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                  {"http_proxy", std::nullopt},  {"no_proxy", std::nullopt},
                                  {"NO_PROXY", std::nullopt},    {"all_proxy", std::nullopt},
                                  {"ALL_PROXY", std::nullopt}};
};

TEST_F(WinHttpClienteWebTest, JoinsTheAddressAsTextAndSendsTheHeaders)
{
    server->on("POST", "/base/x", TestHttpsServer::Response{200, "{\"a\":1}"});
    server->on("GET", "//x", TestHttpsServer::Response{200, "{}"});
    server->on("GET", "/x", TestHttpsServer::Response{200, "{}"});

    WinHttpClienteWeb comPath(config(server->url() + "/base", 3, true));
    std::int32_t status = 0;
    std::uint32_t total = 5;
    EXPECT_EQ(comPath.doRequest("/x", "{\"k\":1}", "?q=%20", {{"X-Tenant", "t1"}}, "POST",
                                "application/json", &status, &total, 0),
              "{\"a\":1}");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(total, 0u);
    auto r = server->lastRequest();
    EXPECT_EQ(r.target, "/base/x?q=%20");
    EXPECT_EQ(r.body, "{\"k\":1}");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Tenant"), "t1");
    EXPECT_EQ(r.header("User-Agent"), "QOr KMS Client");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.version, "HTTP/1.1");

    WinHttpClienteWeb barra(config(server->url() + "/", 3, true));
    get(barra, "/x");
    EXPECT_EQ(server->lastRequest().target, "//x");
    EXPECT_FALSE(server->lastRequest().hasHeader("Content-Type"));

    TestHttpsServer::Options plano;
    plano.tls = false;
    TestHttpsServer semTls(plano);
    semTls.on("GET", "/x", TestHttpsServer::Response{200, "{\"plano\":1}"});
    WinHttpClienteWeb http(config(semTls.url(), 3, true));
    EXPECT_EQ(get(http, "/x"), "{\"plano\":1}");
}

TEST_F(WinHttpClienteWebTest, TotalCountWhateverTheCaseOfItsName)
{
    server->on("GET", "/a", TestHttpsServer::Response{200, "[]", "application/json", {{"X-Total-Count", "1,250"}}});
    server->on("GET", "/b", TestHttpsServer::Response{200, "[]", "application/json", {{"x-total-count", "3"}}});
    server->on("GET", "/c", TestHttpsServer::Response{200, "[]"});
    server->on("GET", "/d", TestHttpsServer::Response{200, "[]", "application/json", {{"X-Total-Count", "abc"}}});
    // Any content type is accepted here.
    server->on("GET", "/e", TestHttpsServer::Response{200, "<p>", "text/html"});
    WinHttpClienteWeb c(config(server->url(), 3, true));
    const std::pair<const char*, std::uint32_t> cases[] = {{"/a", 1250}, {"/b", 3}, {"/c", 0}, {"/e", 0}};
    for (const auto& [path, esperado] : cases) {
        std::uint32_t total = 99;
        get(c, path, nullptr, &total);
        EXPECT_EQ(total, esperado) << path;
    }
    EXPECT_THROW(get(c, "/d"), Poco::Exception);
    EXPECT_EQ(getTotalCount("HTTP/1.1 200 OK\r\nX-Total-Count: 42\r\n\r\n"), 42u);
    EXPECT_EQ(getTotalCount("HTTP/1.1 200 OK\r\nx-total-count:7\r\n\r\n"), 7u);
    EXPECT_EQ(getTotalCount("HTTP/1.1 200 OK\r\nX-Total-Count-Old: 7\r\n\r\n"), 0u);
}

TEST_F(WinHttpClienteWebTest, SpeaksHttp11ToAServerThatOffersHttp2)
{
    // nghttpd speaks HTTP/2 only and logs what each client offered during the handshake.
    const std::string dir = Qor::Test::TestEnvironment::current().tmp() + "/h2";
    std::filesystem::create_directories(dir);
    Qor::Test::writeFile(dir + "/x", "{}");
    const std::string log = dir + ".log";
    const unsigned short port = Qor::Test::freeLoopbackPort();
    Qor::Test::TestProcess nghttpd("nghttpd", {"-v", "-a", "127.0.0.1", "-d", dir,
                                               std::to_string(port), WebFixture::tls().serverKey,
                                               WebFixture::tls().serverCert},
                                   log);
    ASSERT_TRUE(Qor::Test::waitForPort(port));
    WinHttpClienteWeb c(config("https://127.0.0.1:" + std::to_string(port), 3, true));
    EXPECT_THROW(get(c, "/x"), ExcecaoConexao); // it does not answer HTTP/1.1
    ASSERT_TRUE(Qor::Test::pollUntil(
        [&] { return Qor::Test::readFile(log).find("client offers") != std::string::npos; }));
    const std::string offered = Qor::Test::readFile(log);
    EXPECT_NE(offered.find("client offers:\n * http/1.1\n"), std::string::npos) << offered;
    EXPECT_EQ(offered.find(" * h2"), std::string::npos) << offered;
}

TEST_F(WinHttpClienteWebTest, FailuresAreTimeOutsOrConnectionErrors)
{
    std::vector<TlsServer> tls = refusedTlsServers();
    tls.push_back({"TLS 1.1",
                   {"-cert", WebFixture::tls().serverCert, "-key", WebFixture::tls().serverKey,
                    "-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}});
    for (const auto& c : tls) {
        unsigned short port = Qor::Test::freeLoopbackPort();
        const auto s = opensslServer(port, c.args);
        ASSERT_TRUE(Qor::Test::waitForPort(port));
        WinHttpClienteWeb cliente(config("https://127.0.0.1:" + std::to_string(port), 3, true));
        try {
            get(cliente, "/");
            ADD_FAILURE() << c.nome << ": accepted";
        } catch (const ExcecaoTimeout&) {
            ADD_FAILURE() << c.nome << ": time-out";
        } catch (const ExcecaoConexao& e) {
            EXPECT_STREQ(e.className(), "Qor::KMS::Web::ExcecaoConexao") << c.nome;
            EXPECT_EQ(e.message(), "Erro de conexão");
        }
    }

    WinHttpClienteWeb recusado(
        config("https://127.0.0.1:" + std::to_string(Qor::Test::freeLoopbackPort()), 3, true));
    EXPECT_THROW(get(recusado, "/"), ExcecaoConexao);

    Poco::Net::ServerSocket mudo(Poco::Net::SocketAddress("127.0.0.1", 0), 4);
    WinHttpClienteWeb lento(config("https://127.0.0.1:" + std::to_string(mudo.address().port()), 1, true));
    auto inicio = std::chrono::steady_clock::now();
    try {
        get(lento, "/");
        FAIL() << "no time-out";
    } catch (const ExcecaoTimeout& e) {
        EXPECT_EQ(e.message(), "Erro de timeout");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(4));

    server->on("GET", "/lento", TestHttpsServer::Response{200, "{}", "application/json", {}, 2500});
    WinHttpClienteWeb espera(config(server->url(), 1, true));
    EXPECT_THROW(get(espera, "/lento"), ExcecaoTimeout);
}

TEST_F(WinHttpClienteWebTest, DownloadNeedsStatus200)
{
    server->on("GET", "/arquivo", TestHttpsServer::Response{200, "conteudo", "application/octet-stream"});
    server->on("GET", "/velho", TestHttpsServer::Response{301, "", "text/html", {{"Location", "/arquivo"}}});
    server->on("GET", "/falta", TestHttpsServer::Response{404, "pagina", "text/html"});
    server->on("GET", "/ciclo", TestHttpsServer::Response{302, "", "text/html", {{"Location", "/ciclo"}}});
    WinHttpClienteWeb c(config(server->url(), 3, true));
    auto bytes = c.download(server->url() + "/velho");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "conteudo");
    EXPECT_THROW(c.download(server->url() + "/falta"), ExcecaoConexao);
    EXPECT_THROW(c.download(server->url() + "/ciclo"), ExcecaoConexao);
}

TEST_F(WinHttpClienteWebTest, UsesTheProxyOfTheEnvironment)
{
    server->on("GET", "/p", TestHttpsServer::Response{200, "{\"via\":1}"});
    const std::string dir = Qor::Test::TestEnvironment::current().tmp();
    WinHttpClienteWeb c(config(server->url(), 3, true));
    {
        Qor::Test::TestProxy aberto(dir);
        ScopedEnv proxy("https_proxy", "http://127.0.0.1:" + std::to_string(aberto.port()));
        EXPECT_EQ(get(c, "/p"), "{\"via\":1}");
        EXPECT_NE(aberto.log().find("CONNECT"), std::string::npos) << aberto.log();

        // The service's address is 127.0.0.1: no_proxy as libcurl reads it, whether the request
        // goes straight (the client connects itself) or through the proxy.
        const struct {
            const char* noProxy;
            bool direto;
        } casos[] = {
            {"127.0.0.1", true},          {"*", true},
            {"localhost, 127.0.0.0/8", true}, {"10.0.0.1,127.0.0.1/32", true},
            {"127.0.0.2", false},         {"127.0.0.2/31", false},
            {"127.0.0.1.example", false}, {"*.example", false},
            {"::1", false},
        };
        for (const auto& caso : casos) {
            SCOPED_TRACE(caso.noProxy);
            const auto antes = aberto.log().size();
            ScopedEnv direto("no_proxy", caso.noProxy);
            WinHttpClienteWeb semProxy(config(server->url(), 3, true));
            EXPECT_EQ(get(semProxy, "/p"), "{\"via\":1}");
            EXPECT_EQ(aberto.log().find("CONNECT", antes) == std::string::npos, caso.direto) << aberto.log();
        }
    }
    {
        Qor::Test::TestProxy fechado(dir, "usuario", "s3cr3t");
        const std::string porta = std::to_string(fechado.port());
        {
            ScopedEnv proxy("https_proxy", "http://usuario:s3cr3t@127.0.0.1:" + porta);
            WinHttpClienteWeb autenticado(config(server->url(), 3, true));
            EXPECT_EQ(get(autenticado, "/p"), "{\"via\":1}");
        }
        ScopedEnv proxy("https_proxy", "http://usuario:errada@127.0.0.1:" + porta);
        WinHttpClienteWeb recusado(config(server->url(), 3, true));
        EXPECT_THROW(get(recusado, "/p"), ExcecaoConexao);
    }
}

// Set by the first prepare of every fork, before the fork waits for the sections.
std::atomic<bool> g_forkComecou{false};

void marcaForkComecou()
{
    g_forkComecou = true;
}

// Registered after the sections' own handlers (a section registers them), so that it runs first.
bool marcaOsForks()
{
    { const Qor::Platform::ForkHandlers::Section registra; }
    return ::pthread_atfork(&marcaForkComecou, nullptr, nullptr) == 0;
}

// The answers a server's handler holds until the test lets them go.
class RespostasRetidas {
public:
    void espera()
    {
        std::unique_lock<std::mutex> l(trava_);
        ++retidas_;
        sinal_.wait(l, [this] { return soltas_; });
        --retidas_;
    }
    int retidas() const
    {
        std::lock_guard<std::mutex> l(trava_);
        return retidas_;
    }
    void solta()
    {
        {
            std::lock_guard<std::mutex> l(trava_);
            soltas_ = true;
        }
        sinal_.notify_all();
    }

private:
    mutable std::mutex trava_;
    std::condition_variable sinal_;
    int retidas_ = 0;
    bool soltas_ = false;
};

// A fork made on a thread of its own, whose child runs `filho`: were the fork to wait for a
// request that waits for the test, the test would still end (failed) once it lets it go.
class ForkNumaThread {
public:
    explicit ForkNumaThread(std::function<int()> filho)
        : thread_([this, filho] {
              tid_ = static_cast<int>(::gettid());
              pid_ = Qor::Test::startChildProcess(filho);
          })
    {
    }
    ~ForkNumaThread() { thread_.join(); }
    ForkNumaThread(const ForkNumaThread&) = delete;
    ForkNumaThread& operator=(const ForkNumaThread&) = delete;

    int tid() const { return tid_; }
    int pid() const { return pid_; }
    bool filhoTerminou() const { return pid_ > 0 && Qor::Test::childProcessEnded(pid_); }

private:
    std::atomic<int> tid_{0};
    std::atomic<int> pid_{0};
    std::thread thread_;
};

// libcurl's work on a request through the environment's proxy (here its TLS step's reading of
// the trust anchors, held on a pipe) is made inside a fork's section: a fork waits until it is
// done, so that a child never finds one of OpenSSL's locks held by a thread it lacks. Its waits
// on the network are not: a fork made while the request waits for an answer the server holds
// is made at once, and its child makes an HTTPS request of its own, with a client of its own.
TEST_F(WinHttpClienteWebTest, AForkWaitsForLibcurlsWorkButNotForItsWaitsOnTheNetwork)
{
    static const bool marcado = marcaOsForks();
    ASSERT_TRUE(marcado);
    auto retidas = std::make_shared<RespostasRetidas>();
    server->on("GET", "/r", [retidas](const TestHttpsServer::Request&) {
        retidas->espera();
        return TestHttpsServer::Response{200, "{\"r\":1}"};
    });
    server->on("GET", "/c", TestHttpsServer::Response{200, "{}"});
    const std::string dir = Qor::Test::TestEnvironment::current().tmp();
    Qor::Test::TestProxy proxy(dir);
    ScopedEnv comProxy("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    const std::string ancoras = dir + "/ancoras-no-tubo.pem";
    std::filesystem::remove(ancoras);
    std::filesystem::remove(ancoras + ".arquivo");
    ASSERT_EQ(::mkfifo(ancoras.c_str(), 0600), 0);

    // A deadline the held steps do not reach.
    const auto prazo = std::chrono::duration_cast<std::chrono::seconds>(Qor::Test::timeLeft());
    auto cfg = config(server->url(), static_cast<int>(prazo.count()), true);
    cfg.parametrosSSL.caminhoCA = ancoras;
    WinHttpClienteWeb cliente(cfg);
    const std::function<int()> pedidoDoFilho = [this] {
        WinHttpClienteWeb proprio(config(server->url(), 30, true));
        return get(proprio, "/c") == "{}" ? 0 : 2;
    };
    std::atomic<int> tidDoPedido{0};
    std::string resposta;
    std::thread pedido([&] {
        tidDoPedido = static_cast<int>(::gettid());
        try {
            resposta = get(cliente, "/r");
        } catch (const Qor::Exception& e) {
            resposta = e.message();
        }
    });

    // A writer that does not wait opens the pipe once a reader is in its open: the request's
    // thread is in libcurl's TLS step, reading its trust anchors through OpenSSL.
    int escrita = -1;
    const bool lendo = Qor::Test::pollUntil([&] {
        escrita = ::open(ancoras.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return escrita >= 0;
    });
    EXPECT_TRUE(lendo) << "no TLS step";
    std::atomic<bool> ancorasDadas{false};
    std::optional<ForkNumaThread> noPasso;
    if (lendo) {
        g_forkComecou = false;
        noPasso.emplace([&ancorasDadas, pedidoDoFilho] { return ancorasDadas ? pedidoDoFilho() : 3; });
        // The fork began, and sleeps until that step ends; a fork that does not wait for it is
        // made at once.
        EXPECT_TRUE(Qor::Test::pollUntil([&] {
            return g_forkComecou && (noPasso->pid() > 0 || Qor::Test::sleepsInFutex(::getpid(), noPasso->tid()));
        }));
        EXPECT_EQ(noPasso->pid(), 0) << "the fork did not wait for libcurl's TLS step";
        ancorasDadas = true;
        const std::string pem = Qor::Test::readFile(tls().caCert);
        EXPECT_EQ(::write(escrita, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
        ::close(escrita);
        // A connection made later reads them from a plain file.
        std::filesystem::copy_file(tls().caCert, ancoras + ".arquivo");
        std::filesystem::rename(ancoras + ".arquivo", ancoras);
    }

    // The request goes on and sleeps, outside any section, in its wait for the answer the
    // server holds, with nothing due before its deadline: the fork that waited for its TLS step
    // has been made, and another made now is made at once, while the request sleeps on.
    const int pid = ::getpid();
    EXPECT_TRUE(Qor::Test::pollUntil([&] {
        const auto limite = Qor::Test::pollBoundOf(pid, tidDoPedido);
        return retidas->retidas() == 1 && limite && *limite > prazo.count() * 1000 / 2;
    })) << "no wait for the held answer";
    if (noPasso) {
        EXPECT_TRUE(Qor::Test::pollUntil([&] { return noPasso->filhoTerminou(); }))
            << "the fork waited for the request's wait on the network";
    }
    // The first child's connection ended on the server's side too: a fork made while a thread of
    // this process's server still does TLS work on it would hand the child OpenSSL's locks as
    // that thread held them (the library's own calls are in fork sections; the test's server's
    // are not).
    EXPECT_TRUE(Qor::Test::pollUntil([&] { return server->connectionsInHand() <= 1; }))
        << "the server still serves the first child's connection";
    const long sonos = Qor::Test::sleepsSoFar(pid, tidDoPedido);
    std::optional<ForkNumaThread> naEspera;
    naEspera.emplace(pedidoDoFilho);
    EXPECT_TRUE(Qor::Test::pollUntil([&] { return naEspera->filhoTerminou(); }))
        << "the fork waited for the request's wait on the network";
    EXPECT_TRUE(Qor::Test::pollBoundOf(pid, tidDoPedido).has_value());
    EXPECT_EQ(Qor::Test::sleepsSoFar(pid, tidDoPedido), sonos) << "the request woke during the fork";
    EXPECT_EQ(retidas->retidas(), 1);

    retidas->solta();
    pedido.join();
    EXPECT_EQ(resposta, "{\"r\":1}");
    for (auto* fork : {&noPasso, &naEspera}) {
        if (*fork && (*fork)->pid() > 0) {
            EXPECT_EQ(Qor::Test::waitForChildProcess((*fork)->pid(), Qor::Test::timeLeft()), std::optional<int>(0));
        }
    }

    // The next request of the same client goes through the same tunnel.
    unsigned short porta = 0;
    for (const auto& r : server->requests())
        if (r.target == "/r")
            porta = r.peerPort;
    EXPECT_EQ(get(cliente, "/c"), "{}");
    EXPECT_EQ(server->lastRequest().peerPort, porta);
}

} // namespace

namespace {

TEST_F(WinHttpClienteWebTest, PresentsTheClientCertificateFromThePkcs12Store)
{
    TestHttpsServer exigente(serverOptions(true));
    exigente.on("GET", "/", TestHttpsServer::Response{200, "{}"});

    auto cfg = config(exigente.url(), 3, true);
    presentClientCertificate(cfg, "cliente-sistema", "Cliente Sistema");
    WinHttpClienteWeb com(cfg);
    EXPECT_EQ(get(com, "/"), "{}");
    EXPECT_EQ(get(com, "/"), "{}"); // the certificate chosen once serves every request
    EXPECT_EQ(exigente.lastRequest().peerCommonName, "Cliente Sistema");

    cfg.parametrosSSL.senhaChave.clear(); // three of four fields: no certificate
    WinHttpClienteWeb sem(cfg);
    EXPECT_THROW(get(sem, "/"), ExcecaoConexao);
}

// Names are looked up, for the calling thread and the threads it starts, in a network and mount
// namespace of their own: /etc/resolv.conf there names the loopback, where a socket (`mudo`) takes
// every query and answers none, so that a look-up lasts the resolver's whole time-out. Only root
// makes these namespaces, as the tests run. Empty when done, else why not.
std::string servidorDeNomesMudo(const std::string& pasta, int segundos, int& mudo)
{
    const auto erro = [](const std::string& passo) { return passo + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return erro("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return erro("mount --make-rprivate /");
    const std::string conf = pasta + "/resolv.conf";
    Qor::Test::writeFile(conf, "nameserver 127.0.0.1\noptions timeout:" + std::to_string(segundos) + " attempts:1\n");
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return erro("mount --bind resolv.conf");
    mudo = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (mudo < 0 || ::ioctl(mudo, SIOCGIFFLAGS, &lo) != 0)
        return erro("lo");
    lo.ifr_flags |= IFF_UP;
    if (::ioctl(mudo, SIOCSIFFLAGS, &lo) != 0)
        return erro("lo up");
    sockaddr_in endereco{};
    endereco.sin_family = AF_INET;
    endereco.sin_port = htons(53);
    endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(mudo, reinterpret_cast<const sockaddr*>(&endereco), sizeof endereco) != 0)
        return erro("bind 127.0.0.1:53");
    return std::string();
}

// A request whose name look-up outlasts its deadline fails as a time-out once the look-up has
// ended, and leaves no thread of libcurl's behind (the thread that looked up is not left to end
// by itself); a fork made past the deadline while the call waits for the look-up (its own, on
// the calling thread, or libcurl's on a thread of its own) is made at once, with the look-up
// still under way.
TEST_F(WinHttpClienteWebTest, ARequestCutInItsNameLookUpLeavesNoThreadBehindAndHoldsNoFork)
{
    using Clock = std::chrono::steady_clock;
    const std::string pasta = Qor::Test::TestEnvironment::current().tmp();
    const int codigo = Qor::Test::runInChildProcess([pasta]() -> int {
        int mudo = -1;
        const int segundos = 4; // the look-up's time-out
        const std::string falha = servidorDeNomesMudo(pasta, segundos, mudo);
        if (!falha.empty()) {
            std::cerr << falha << std::endl;
            return 2;
        }
        Qor::Platform::HttpsClient cliente;
        Qor::Platform::HttpsRequest pedido;
        pedido.url = "https://nome-sem-resposta.test/";
        pedido.method = "GET";
        pedido.timeoutMs = 300;
        const int antes = Qor::Test::threadCount();
        const Clock::time_point inicio = Clock::now();
        std::atomic<bool> terminou{false};
        std::atomic<bool> forkDuranteABusca{false};
        std::atomic<int> neto{0};
        std::thread forka([&] {
            // Well past the deadline: the call waits for the look-up (on a thread of libcurl's).
            Qor::Test::pollUntil([&] { return terminou || Clock::now() >= inicio + std::chrono::milliseconds(900); });
            if (terminou)
                return;
            neto = Qor::Test::startChildProcess([] { return 0; });
            // Made before the look-up's own time-out could have ended it, the call still waiting.
            forkDuranteABusca = !terminou && Clock::now() < inicio + std::chrono::seconds(segundos);
        });
        std::optional<Qor::Platform::HttpsError::Kind> tipo;
        try {
            cliente.perform(pedido);
        } catch (const Qor::Platform::HttpsError& e) {
            tipo = e.kind();
        }
        terminou = true;
        forka.join();
        const int depois = Qor::Test::threadCount();
        const int netoSaiu = neto > 0 ? Qor::Test::waitForChildProcess(neto, Qor::Test::timeLeft()).value_or(-1) : -1;
        if (tipo != Qor::Platform::HttpsError::Kind::Timeout) {
            std::cerr << "not a time-out" << std::endl;
            return 3;
        }
        if (depois != antes) {
            std::cerr << "threads before the request " << antes << ", after it " << depois << std::endl;
            return 4;
        }
        if (!forkDuranteABusca || netoSaiu != 0) {
            std::cerr << "the fork waited for the look-up" << std::endl;
            return 5;
        }
        return 0;
    });
    EXPECT_EQ(0, codigo);
}

} // namespace
