#include "ChildProcess.h"
#include "KmsSim.h"
#include "Poll.h"
#include "TabelaTcp.h"
#include "WebFixture.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/KMS/Web/PocoClienteWeb.h>
#include <Qor/KMS/Web/TransporteHttps.h>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

using namespace Qor::KMS::Web;
using Qor::Test::TestHttpsServer;
using Qor::Test::TestProcess;
using Qor::Test::TestTls;

namespace {

// The transport's look-up of a host name in the test's hands: every name is 127.0.0.1. Each
// look-up is listed; while held, one waits until let go; with a delay, one ends that long after
// it began.
class ResolucaoDeTeste {
public:
    explicit ResolucaoDeTeste(std::chrono::seconds atraso = std::chrono::seconds(0))
    {
        Estado& e = estado();
        std::lock_guard<std::mutex> trava(e.mutex);
        e.nomes.clear();
        e.retida = false;
        e.atraso = atraso;
        TransporteHttps::substituiResolucao(&resolve);
    }
    ~ResolucaoDeTeste()
    {
        solta();
        TransporteHttps::substituiResolucao(nullptr);
    }
    ResolucaoDeTeste(const ResolucaoDeTeste&) = delete;
    ResolucaoDeTeste& operator=(const ResolucaoDeTeste&) = delete;

    void retem()
    {
        std::lock_guard<std::mutex> trava(estado().mutex);
        estado().retida = true;
    }
    void solta()
    {
        Estado& e = estado();
        std::lock_guard<std::mutex> trava(e.mutex);
        e.retida = false;
        e.soltou.notify_all();
    }
    // The names looked up so far, and how many look-ups wait to be let go.
    std::vector<std::string> nomes() const
    {
        std::lock_guard<std::mutex> trava(estado().mutex);
        return estado().nomes;
    }
    int retidas() const
    {
        std::lock_guard<std::mutex> trava(estado().mutex);
        return estado().retidas;
    }

private:
    struct Estado {
        std::mutex mutex;
        std::condition_variable soltou;
        std::vector<std::string> nomes;
        bool retida = false;
        int retidas = 0;
        std::chrono::seconds atraso{0};
    };
    static Estado& estado()
    {
        static Estado e;
        return e;
    }

    static std::string resolve(const std::string& host)
    {
        const auto inicio = std::chrono::steady_clock::now();
        Estado& e = estado();
        std::unique_lock<std::mutex> trava(e.mutex);
        e.nomes.push_back(host);
        ++e.retidas;
        e.soltou.wait(trava, [&e] { return !e.retida; });
        --e.retidas;
        const auto fim = inicio + e.atraso;
        trava.unlock();
        std::this_thread::sleep_until(fim);
        return "127.0.0.1";
    }
};

// The run's time left for the test, in whole seconds: a request's time-out that a held wait does
// not reach.
int segundosDoTeste()
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Qor::Test::timeLeft()).count());
}

// A proxy in the test's hands: it listens on 127.0.0.1, accepts one connection when asked, reads
// the header of the request that comes on it and answers what the test gives, when it does.
class ProxyDeTeste {
public:
    ProxyDeTeste() { Qor::Test::listenAlone(escuta_, 0, 8); }

    unsigned short port() const { return escuta_.address().port(); }

    // The header of the first request on a connection made to it, once it came whole; "" when
    // none came before the run's limit or the client closed the connection first.
    std::string pedido()
    {
        if (!escuta_.poll(restoDoTeste(), Poco::Net::Socket::SELECT_READ))
            return std::string();
        conexao_ = escuta_.acceptConnection();
        std::string lido;
        char buffer[1024];
        while (lido.find("\r\n\r\n") == std::string::npos) {
            if (!conexao_.poll(restoDoTeste(), Poco::Net::Socket::SELECT_READ))
                return std::string();
            const int n = conexao_.receiveBytes(buffer, sizeof buffer);
            if (n <= 0)
                return std::string();
            lido.append(buffer, static_cast<std::size_t>(n));
        }
        return lido;
    }

    void responde(const std::string& resposta)
    {
        conexao_.sendBytes(resposta.data(), static_cast<int>(resposta.size()));
    }
    void fecha() { conexao_.close(); }

private:
    static Poco::Timespan restoDoTeste()
    {
        return Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(Qor::Test::timeLeft()).count());
    }

    Poco::Net::ServerSocket escuta_;
    Poco::Net::StreamSocket conexao_;
};

// Whether a connection that something listening on 127.0.0.1:porta accepted is still open at
// that end.
bool conexaoAceitaAberta(unsigned short porta)
{
    return Qor::Test::haSocketTcp("01", Qor::Test::Lado::Local, porta);
}

class PocoClienteWebTest : public Qor::Test::WebFixture {
protected:
    // openssl s_server on a free port with the given arguments, ready to accept.
    std::unique_ptr<TestProcess> sServer(unsigned short port, std::vector<std::string> args)
    {
        auto p = opensslServer(port, args);
        EXPECT_TRUE(Qor::Test::waitForPort(port));
        return p;
    }

    // Forks on a thread of its own while another thread's request waits on the network, held
    // there by the test (aindaRetida: whether it still is), then lets it go on (solta): the
    // child makes a request of its own to the test server and ends meanwhile. Were the fork to
    // wait for the held request, the test would still end (failed) once it lets the request go.
    void umForkNaoEsperaPeloPedidoRetido(const std::function<bool()>& aindaRetida,
                                         const std::function<void()>& solta)
    {
        std::atomic<int> filho{0};
        std::thread bifurca([&] {
            filho = Qor::Test::startChildProcess([&] {
                PocoClienteWeb proprio(config(server->url()));
                return get(proprio, "/r") == "{}" ? 0 : 2;
            });
        });
        EXPECT_TRUE(Qor::Test::pollUntil([&] { return filho > 0 && Qor::Test::childProcessEnded(filho); }))
            << "the fork waited for the request held on the network";
        EXPECT_TRUE(aindaRetida());
        solta();
        bifurca.join();
        if (filho > 0) {
            EXPECT_EQ(Qor::Test::waitForChildProcess(filho, Qor::Test::timeLeft()), std::optional<int>(0));
        }
    }
};

TEST_F(PocoClienteWebTest, SendsHeadersAndBodyAsSpecifiedAndKeepsTheConnection)
{
    server->on("POST", "/kms/rest/v1/x", TestHttpsServer::Response{201, "{\"a\":1}"});
    server->on("GET", "/kms/rest/v1/x", TestHttpsServer::Response{200, "{}"});
    PocoClienteWeb c(config(server->url()));
    std::int32_t status = 0;
    std::uint32_t total = 7;
    std::string resposta =
        c.doRequest("/kms/rest/v1/x", "{\"k\":\"v\"}", "?p=1",
                    {{"Authorization", "Bearer t"}, {"Accept", "application/json"}}, "POST",
                    "application/json; charset=UTF-8", &status, &total, 0);
    EXPECT_EQ(resposta, "{\"a\":1}");
    EXPECT_EQ(status, 201);
    EXPECT_EQ(total, 0u);

    auto r = server->lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/kms/rest/v1/x?p=1");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.body, "{\"k\":\"v\"}");
    EXPECT_EQ(r.headerCount("Accept"), 2u); // both the client's and the caller's
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.header("Authorization"), "Bearer t");
    EXPECT_EQ(r.header("Connection"), "Keep-Alive");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(r.header("Content-Length"), "9");

    get(c, "/kms/rest/v1/x");
    const auto anterior = r;
    r = server->lastRequest();
    EXPECT_FALSE(r.hasHeader("Content-Type"));
    EXPECT_FALSE(r.hasHeader("Content-Length"));
    EXPECT_EQ(r.peerPort, anterior.peerPort); // on the same connection
}

TEST_F(PocoClienteWebTest, TotalCountAndContentTypes)
{
    const struct {
        const char* path;
        const char* contentType;
        std::vector<std::pair<std::string, std::string>> headers;
        bool aceito;
        std::uint32_t total;
    } cases[] = {
        {"/a", "application/json", {{"X-Total-Count", "1,250"}}, true, 1250},
        {"/b", "application/json; charset=utf-8", {{"x-total-count", "12"}}, true, 12},
        {"/c", "", {{"X-Total-Count", "abc"}}, true, 0},
        {"/d", "image/png", {}, true, 0},
        {"/e", "text/html", {{"X-Total-Count", "3"}}, false, 3},
    };
    for (const auto& c : cases)
        server->on("GET", c.path, TestHttpsServer::Response{200, "{}", c.contentType, c.headers});

    PocoClienteWeb cliente(config(server->url()));
    for (const auto& c : cases) {
        std::int32_t status = 0;
        std::uint32_t total = 99;
        if (c.aceito) {
            EXPECT_EQ(get(cliente, c.path, &status, &total), "{}") << c.path;
        } else {
            try {
                get(cliente, c.path, &status, &total);
                ADD_FAILURE() << c.path;
            } catch (const Qor::ExcecaoCliente& e) {
                EXPECT_STREQ(e.className(), "Qor::ExcecaoCliente");
                EXPECT_EQ(e.message(), "");
            }
        }
        EXPECT_EQ(status, 200) << c.path;
        EXPECT_EQ(total, c.total) << c.path;
    }
}

TEST_F(PocoClienteWebTest, TimeOutIsTheConfiguredOnePlusTheExtraSeconds)
{
    // An answer 2.6 s late misses a 1 s time-out, and comes in time with 3 extra seconds.
    server->on("GET", "/lento", TestHttpsServer::Response{200, "{}", "application/json", {}, 2600});
    PocoClienteWeb c(config(server->url(), 1));
    try {
        get(c, "/lento");
        FAIL() << "no time-out";
    } catch (const ExcecaoTimeout& e) {
        EXPECT_EQ(e.message(), "Erro de timeout");
    }
    // The same client recovers.
    EXPECT_EQ(get(c, "/lento", nullptr, nullptr, 3), "{}");
}

TEST_F(PocoClienteWebTest, OneDeadlineBoundsEveryCallToAServiceThatStoppedAnswering)
{
    // A service stopped after the client's connection opened (its kernel still completes new
    // TCP connections, nobody answers them), a socket that listens but never accepts, and a
    // proxy that is such a socket (the tunnel's request gets no answer): the call on the open
    // connection and every one after it (a new connection, a handshake that gets no answer) end
    // at the configured time-out, none later than the first.
    Qor::Test::KmsSim sim(R"({"accounts":[{"username":"u"}]})");
    Poco::Net::ServerSocket mudo;
    Qor::Test::listenAlone(mudo, 0, 8);
    auto parado = config(sim.url(), 2);
    parado.parametrosSSL.caminhoCA = sim.caFile();
    Poco::Net::ServerSocket proxyMudo;
    Qor::Test::listenAlone(proxyMudo, 0, 8);
    auto peloProxyMudo = config(server->url(), 2);
    peloProxyMudo.proxy.host = "127.0.0.1";
    peloProxyMudo.proxy.porta = proxyMudo.address().port();
    const struct {
        const char* caso;
        ConfiguracaoServico cfg;
        bool pararServico;
    } casos[] = {
        {"stopped service", parado, true},
        {"socket that never accepts", config("https://127.0.0.1:" + std::to_string(mudo.address().port()), 2), false},
        {"proxy that never answers", peloProxyMudo, false},
    };
    const long long limite = 2000; // ms
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        PocoClienteWeb cliente(c.cfg);
        struct Continua {
            pid_t pid = 0;
            ~Continua()
            {
                if (pid > 0) {
                    EXPECT_TRUE(Qor::Test::continueProcess(pid));
                }
            }
        } continua;
        if (c.pararServico) {
            ASSERT_EQ(get(cliente, "/_sim/health"), "{}");
            continua.pid = sim.pid();
            ASSERT_TRUE(Qor::Test::stopProcess(sim.pid()));
        }
        std::vector<long long> ms;
        for (int i = 0; i < 3; ++i) {
            const auto inicio = std::chrono::steady_clock::now();
            EXPECT_THROW(get(cliente, "/_sim/health"), ExcecaoTimeout) << i;
            ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio)
                             .count());
        }
        for (const long long d : ms) {
            EXPECT_GE(d, limite - 100);
            EXPECT_LT(d, limite + 1500);
        }
        EXPECT_LT(ms[1], ms[0] + 1000);
    }
}

TEST_F(PocoClienteWebTest, ARequestAfterTheServiceRestartedGoesOnANewConnectionAndIsSentOnce)
{
    // The service restarts on the same port between two requests: the connection kept alive
    // from the first was closed at its end (through a proxy, the tunnel's). Each request after
    // it reaches the service once, on a new connection, with no error.
    Qor::Test::KmsSim sim(R"({"accounts":[{"username":"u"}]})");
    const Qor::Test::TestProxy proxy(Qor::Test::TestEnvironment::current().tmp());
    auto direto = config(sim.url());
    direto.parametrosSSL.caminhoCA = sim.caFile();
    auto peloProxy = direto;
    peloProxy.proxy.host = "127.0.0.1";
    peloProxy.proxy.porta = proxy.port();
    const auto vezes = [&](const std::string& pedido) {
        std::istringstream log(Qor::Test::readFile(sim.logFile()));
        int n = 0;
        for (std::string linha; std::getline(log, linha);)
            n += linha.rfind("kms-sim: " + pedido + " ", 0) == 0;
        return n;
    };
    const struct {
        const char* caso;
        ConfiguracaoServico cfg;
        std::string caminho;
    } casos[] = {
        {"direct", direto, "/kms/rest/v1/reiniciado"},
        {"through a proxy", peloProxy, "/kms/rest/v1/reiniciado-pelo-proxy"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        PocoClienteWeb cliente(c.cfg);
        ASSERT_EQ(get(cliente, "/_sim/health"), "{}");
        for (int i = 1; i <= 2; ++i) {
            SCOPED_TRACE(i);
            sim.restart();
            // Through the proxy, the service's close reaches the client once the proxy closed
            // its end of the tunnel too.
            EXPECT_TRUE(Qor::Test::pollUntil([&] { return !conexaoAceitaAberta(proxy.port()); }));
            std::int32_t status = 0;
            std::uint32_t total = 0;
            EXPECT_NO_THROW(cliente.doRequest(c.caminho, "{}", "", {}, "POST", "application/json",
                                              &status, &total, 0));
            EXPECT_EQ(status, 404);
            EXPECT_EQ(vezes("POST " + c.caminho), i);
        }
    }
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

TEST_F(PocoClienteWebTest, RefusedPortIsAConnectionError)
{
    PocoClienteWeb c(config("https://127.0.0.1:" + std::to_string(Qor::Test::freeLoopbackPort())));
    try {
        get(c, "/");
        FAIL() << "no error";
    } catch (const ExcecaoSSL&) {
        FAIL() << "not a TLS error";
    } catch (const ExcecaoConexao& e) {
        EXPECT_STREQ(e.className(), "Qor::KMS::Web::ExcecaoConexao");
    }
}

TEST_F(PocoClienteWebTest, TlsFailuresAgainstOpensslServers)
{
    std::vector<TlsServer> cases = refusedTlsServers();
    cases.push_back({"host name mismatch",
                     {"-cert", tls().issue("outrohost", "example.org").first, "-key",
                      tls().dir + "/outrohost.key"}});
    // Why the chain was refused, as OpenSSL's verification says it (logged with the failure; the
    // expired certificate's CA is not the trusted one either).
    const std::map<std::string, std::string> motivos = {
        {"untrusted CA", "unable to get local issuer certificate"},
        {"expired certificate", "unable to get local issuer certificate"},
        {"host name mismatch", "IP address mismatch"},
    };
    for (const auto& c : cases) {
        unsigned short port = Qor::Test::freeLoopbackPort();
        auto s = sServer(port, c.args);
        PocoClienteWeb cliente(config("https://127.0.0.1:" + std::to_string(port)));
        try {
            get(cliente, "/");
            ADD_FAILURE() << c.nome << ": accepted";
        } catch (const ExcecaoSSL& e) {
            EXPECT_FALSE(e.message().empty()) << c.nome;
            const auto motivo = motivos.find(c.nome);
            if (motivo != motivos.end()) {
                EXPECT_NE(e.message().find(motivo->second), std::string::npos) << c.nome << ": " << e.message();
            }
        } catch (const Qor::Exception& e) {
            ADD_FAILURE() << c.nome << ": " << e.className() << " " << e.message();
        }
    }

    // The same openssl server with a certificate from the trusted CA is accepted.
    unsigned short port = Qor::Test::freeLoopbackPort();
    auto s = sServer(port, {"-cert", tls().serverCert, "-key", tls().serverKey});
    PocoClienteWeb cliente(config("https://127.0.0.1:" + std::to_string(port)));
    std::int32_t status = 0;
    std::uint32_t total = 0;
    // The handshake passes; the server's HTML page is then refused for its content type.
    EXPECT_THROW(cliente.doRequest("/", "", "", {}, "GET", "", &status, &total, 0),
                 Qor::ExcecaoCliente);
    EXPECT_EQ(status, 200);
}

// The CA file is read at the first request, not when the client is made; a file that cannot be
// opened still fails the construction, and one that holds no certificate fails the first request
// as a TLS error. The client then verifies against the file as it is at that request.
TEST_F(PocoClienteWebTest, TheCaFileIsReadAtTheFirstRequest)
{
    server->on("GET", "/", TestHttpsServer::Response{200, "{}"});
    const std::string pasta = Qor::Test::TestEnvironment::current().tmp();

    auto ausente = config(server->url());
    ausente.parametrosSSL.caminhoCA = pasta + "/nao-existe.pem";
    EXPECT_THROW(PocoClienteWeb{ausente}, Poco::FileNotFoundException);

    auto estragado = config(server->url());
    estragado.parametrosSSL.caminhoCA = pasta + "/estragado.pem";
    Qor::Test::writeFile(estragado.parametrosSSL.caminhoCA, "nenhum certificado aqui\n");
    PocoClienteWeb cliente(estragado);
    EXPECT_THROW(get(cliente, "/"), ExcecaoSSL);

    auto depois = config(server->url());
    depois.parametrosSSL.caminhoCA = pasta + "/depois.pem";
    Qor::Test::writeFile(depois.parametrosSSL.caminhoCA, "nenhum certificado ainda\n");
    PocoClienteWeb tardio(depois);
    Qor::Test::writeFile(depois.parametrosSSL.caminhoCA, Qor::Test::readFile(tls().caCert));
    EXPECT_EQ(get(tardio, "/"), "{}");
    PocoClienteWeb outro(depois);
    EXPECT_EQ(get(outro, "/"), "{}");

    // A bundle read before is read again once the file changed: here it no longer holds the CA.
    Qor::Test::writeFile(depois.parametrosSSL.caminhoCA, Qor::Test::readFile(tls().issue("alheia", "alheia.example").first));
    PocoClienteWeb mudado(depois);
    EXPECT_THROW(get(mudado, "/"), ExcecaoSSL);
}

TEST_F(PocoClienteWebTest, PresentsTheClientCertificateOnlyWithAllFourFields)
{
    TestHttpsServer exigente(serverOptions(true));
    exigente.on("GET", "/", TestHttpsServer::Response{200, "{}"});

    auto cfg = config(exigente.url());
    presentClientCertificate(cfg, "cliente", "Cliente Teste");
    PocoClienteWeb com(cfg);
    EXPECT_EQ(get(com, "/"), "{}");
    EXPECT_EQ(exigente.lastRequest().peerCommonName, "Cliente Teste");

    cfg.parametrosSSL.senhaChave.clear();
    PocoClienteWeb sem(cfg);
    EXPECT_THROW(get(sem, "/"), ExcecaoConexao);
}

TEST_F(PocoClienteWebTest, DownloadIsVerifiedAndFollowsABoundedNumberOfRedirects)
{
    server->on("GET", "/arquivo", TestHttpsServer::Response{200, "conteudo", "application/octet-stream"});
    server->on("GET", "/velho", TestHttpsServer::Response{301, "", "text/html", {{"Location", "/arquivo"}}});
    server->on("GET", "/falta", TestHttpsServer::Response{404, "pagina de erro", "text/html"});
    server->on("GET", "/ciclo", TestHttpsServer::Response{301, "", "text/html", {{"Location", "/ciclo"}}});
    PocoClienteWeb c(config(server->url()));

    auto bytes = c.download(server->url() + "/velho");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "conteudo");
    EXPECT_EQ(server->lastRequest().version, "HTTP/1.0");
    EXPECT_EQ(server->lastRequest().header("Connection"), "Close");

    bytes = c.download(server->url() + "/falta");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "pagina de erro");

    server->clearRequests();
    EXPECT_THROW(c.download(server->url() + "/ciclo"), ExcecaoConexao);
    EXPECT_EQ(server->requests().size(), std::size_t(PocoClienteWeb::maxRedirecionamentos) + 1);

    // A server the configured CA does not vouch for is refused here too.
    const TestTls outra = TestTls::make(Qor::Test::TestEnvironment::current().tmp());
    TestHttpsServer::Options options;
    options.certFile = outra.serverCert;
    options.keyFile = outra.serverKey;
    TestHttpsServer estranho(options);
    estranho.on("GET", "/arquivo", TestHttpsServer::Response{200, "x"});
    EXPECT_THROW(c.download(estranho.url() + "/arquivo"), Poco::Net::SSLException);
}

TEST_F(PocoClienteWebTest, GoesThroughAnExplicitProxyWithBasicCredentials)
{
    server->on("GET", "/p", TestHttpsServer::Response{200, "{\"via\":1}"});
    const std::string dir = Qor::Test::TestEnvironment::current().tmp();
    const auto recusa = [](PocoClienteWeb& cliente) {
        try {
            get(cliente, "/p");
            return std::string("answered");
        } catch (const ExcecaoConexao& e) {
            return e.message();
        }
    };

    // The tunnel is kept between requests: the service sees both on one connection, addressed
    // to it.
    Qor::Test::TestProxy aberto(dir);
    auto cfg = config(server->url());
    cfg.proxy.host = "127.0.0.1";
    cfg.proxy.porta = aberto.port();
    PocoClienteWeb direto(cfg);
    EXPECT_EQ(get(direto, "/p"), "{\"via\":1}");
    EXPECT_NE(aberto.log().find("CONNECT"), std::string::npos) << aberto.log();
    const auto primeiro = server->lastRequest();
    EXPECT_EQ(primeiro.header("Host"), "127.0.0.1:" + std::to_string(server->port()));
    EXPECT_EQ(get(direto, "/p"), "{\"via\":1}");
    EXPECT_EQ(server->lastRequest().peerPort, primeiro.peerPort);

    Qor::Test::TestProxy fechado(dir, "usuario", "s3cr3t");
    cfg.proxy.porta = fechado.port();
    cfg.proxy.login = "usuario";
    cfg.proxy.senha = "s3cr3t";
    PocoClienteWeb autenticado(cfg);
    EXPECT_EQ(get(autenticado, "/p"), "{\"via\":1}");
    // A download takes the same tunnel, a new one for each of its connections (a redirect's too).
    server->on("GET", "/arquivo", TestHttpsServer::Response{200, "conteudo", "application/octet-stream"});
    server->on("GET", "/velho", TestHttpsServer::Response{301, "", "text/html", {{"Location", "/arquivo"}}});
    server->clearRequests();
    const auto baixado = autenticado.download(server->url() + "/velho");
    EXPECT_EQ(std::string(baixado.begin(), baixado.end()), "conteudo");
    ASSERT_EQ(server->requests().size(), 2u);
    EXPECT_NE(server->requests()[0].peerPort, server->requests()[1].peerPort);

    cfg.proxy.senha = "errada";
    PocoClienteWeb recusado(cfg);
    EXPECT_EQ(recusa(recusado), "Cannot establish proxy connection: Unauthorized");
    // The download maps nothing: the library's own refusal reaches the caller.
    try {
        recusado.download(server->url() + "/arquivo");
        ADD_FAILURE() << "downloaded through a proxy that refused";
    } catch (const Poco::Net::HTTPException& e) {
        EXPECT_EQ(e.displayText(), "HTTP Exception: Cannot establish proxy connection: Unauthorized");
    }
    cfg.proxy.login.clear();
    PocoClienteWeb anonimo(cfg);
    EXPECT_EQ(recusa(anonimo), "Cannot establish proxy connection: Unauthorized");
}

TEST_F(PocoClienteWebTest, ClientsComeAndGoWhileAnotherWorks)
{
    // Nothing process-wide changes when a client is built or destroyed, so a long-lived
    // client keeps verifying and working while others come and go on another thread.
    server->on("GET", "/r", TestHttpsServer::Response{200, "{}"});
    PocoClienteWeb longo(config(server->url()));
    std::atomic<int> falhas{0};
    std::thread outro([&] {
        for (int i = 0; i < 20; ++i) {
            try {
                PocoClienteWeb curto(config(server->url()));
                get(curto, "/r");
            } catch (...) {
                ++falhas;
            }
        }
    });
    for (int i = 0; i < 40; ++i) {
        try {
            get(longo, "/r");
        } catch (...) {
            ++falhas;
        }
    }
    outro.join();
    EXPECT_EQ(falhas.load(), 0);
}

// A service named by a host name: the name is looked up, the connection made to the address it
// gives, and the certificate checked for the name (SNI and the Host header carry it too). A kept
// connection is used again without a new look-up; after one the service closes, the next
// request opens one anew, the name looked up again. A name that does not resolve is a connection
// error, and a look-up that ends past the request's deadline is its time-out.
TEST_F(PocoClienteWebTest, AServiceNamedByAHostNameIsReachedAtItsAddressAndCheckedForItsName)
{
    // A server whose certificate names only servico.test, which no system resolves.
    const auto [cert, chave] = tls().issue("servico", "servico.test");
    TestHttpsServer::Options opcoes = serverOptions();
    opcoes.certFile = cert;
    opcoes.keyFile = chave;
    TestHttpsServer servico(opcoes);
    for (TestHttpsServer* s : {server.get(), &servico})
        s->on("GET", "/r", TestHttpsServer::Response{200, "{}"});
    const bool localhostEhIpv4 =
        Poco::Net::SocketAddress("localhost", 1).host() == Poco::Net::IPAddress("127.0.0.1");

    enum class Fim { respondido, ssl, conexao, timeout };
    const struct {
        const char* nome;
        std::string host;
        TestHttpsServer& servidor;
        bool naMaoDoTeste; // the look-up is the test's (every name: 127.0.0.1)
        std::chrono::seconds atraso;
        Fim fim;
    } casos[] = {
        {"a name the certificate holds", "servico.test", servico, true, {}, Fim::respondido},
        {"a name it does not hold, at its address", "localhost", servico, true, {}, Fim::ssl},
        {"the system's look-up (hosts file)", "localhost", *server, false, {}, Fim::respondido},
        {"a name the system refuses (a label over 63 characters: nothing is sent)",
         std::string(64, 'a') + ".invalid", *server, false, {}, Fim::conexao},
        {"a look-up that ends past the deadline", "servico.test", servico, true,
         std::chrono::seconds(1), Fim::timeout},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        // The test servers listen on 127.0.0.1 only.
        if (!c.naMaoDoTeste && c.fim == Fim::respondido && !localhostEhIpv4) {
            std::cerr << "localhost is not 127.0.0.1 first here: case not run\n";
            continue;
        }
        std::optional<ResolucaoDeTeste> resolucao;
        if (c.naMaoDoTeste)
            resolucao.emplace(c.atraso);
        const std::string url = "https://" + c.host + ":" + std::to_string(c.servidor.port());
        PocoClienteWeb cliente(config(url, c.fim == Fim::timeout ? 1 : 3));
        c.servidor.clearRequests();
        try {
            EXPECT_EQ(get(cliente, "/r"), "{}");
            const auto primeiro = c.servidor.lastRequest();
            EXPECT_EQ(primeiro.header("Host"), c.host + ":" + std::to_string(c.servidor.port()));
            EXPECT_EQ(get(cliente, "/r"), "{}");
            EXPECT_EQ(c.servidor.lastRequest().peerPort, primeiro.peerPort);
            EXPECT_EQ(c.fim, Fim::respondido);
        } catch (const ExcecaoSSL&) {
            EXPECT_EQ(c.fim, Fim::ssl);
        } catch (const ExcecaoTimeout&) {
            EXPECT_EQ(c.fim, Fim::timeout);
        } catch (const ExcecaoConexao&) {
            EXPECT_EQ(c.fim, Fim::conexao);
        }
        if (resolucao) {
            EXPECT_EQ(resolucao->nomes(), std::vector<std::string>{c.host});
        }
        if (c.fim != Fim::respondido) {
            EXPECT_TRUE(c.servidor.requests().empty());
        }
    }

    // openssl's server answers in HTTP/1.0 and closes the connection (its page is then refused
    // for its type).
    const unsigned short porta = Qor::Test::freeLoopbackPort();
    const auto fecha = sServer(porta, {"-cert", cert, "-key", chave});
    ResolucaoDeTeste resolucao;
    PocoClienteWeb cliente(config("https://servico.test:" + std::to_string(porta)));
    for (std::size_t i = 1; i <= 2; ++i) {
        std::int32_t status = 0;
        std::uint32_t total = 0;
        try {
            cliente.doRequest("/", "", "", {}, "GET", "", &status, &total, 0);
            ADD_FAILURE() << "page accepted";
        } catch (const Qor::ExcecaoCliente& e) {
            EXPECT_STREQ(e.className(), "Qor::ExcecaoCliente") << e.message();
        }
        EXPECT_EQ(status, 200);
        EXPECT_EQ(resolucao.nomes(), std::vector<std::string>(i, "servico.test"));
    }
}

// A name's look-up waits on the network outside the request's section: a fork made while
// another thread is in one is not held by it, and the child makes a request of its own. Through
// a proxy, the name looked up is the proxy's, and only that one: the proxy looks up the
// service's.
TEST_F(PocoClienteWebTest, AForkWhileAnotherThreadLooksUpTheServicesNameIsNotHeldByIt)
{
    server->on("GET", "/r", TestHttpsServer::Response{200, "{}"});
    const Qor::Test::TestProxy proxy(Qor::Test::TestEnvironment::current().tmp());
    // A deadline the held look-up does not reach.
    const int prazo = segundosDoTeste();
    auto peloProxy = config(server->url(), prazo);
    peloProxy.proxy.host = "proxy.test";
    peloProxy.proxy.porta = proxy.port();
    const struct {
        const char* caso;
        ConfiguracaoServico cfg;
        std::string nome;
    } casos[] = {
        {"the service's name", config("https://localhost:" + std::to_string(server->port()), prazo),
         "localhost"},
        {"its proxy's name", peloProxy, "proxy.test"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        ResolucaoDeTeste resolucao;
        resolucao.retem();
        PocoClienteWeb cliente(c.cfg);
        std::string resposta;
        std::thread pedido([&] {
            try {
                resposta = get(cliente, "/r");
            } catch (const Qor::Exception& e) {
                resposta = e.message();
            }
        });
        const bool procurando = Qor::Test::pollUntil([&] { return resolucao.retidas() == 1; });
        EXPECT_TRUE(procurando) << "no look-up";
        if (procurando)
            umForkNaoEsperaPeloPedidoRetido([&] { return resolucao.retidas() == 1; },
                                            [&] { resolucao.solta(); });
        resolucao.solta();
        pedido.join();
        EXPECT_EQ(resposta, "{}");
        EXPECT_EQ(resolucao.nomes(), std::vector<std::string>{c.nome});
    }
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

// A proxy that takes the connection and the tunnel's request and holds its answer: the request
// waits for it outside its section, so a fork meanwhile is not held by it. The request the
// proxy reads is the network library's own: the service's address, its host name, the connection
// kept, the configured credentials (Basic). Its refusal fails the request as a connection error
// in the library's words, and a proxy that closes the connection instead of answering fails it
// as one too.
TEST_F(PocoClienteWebTest, AForkWhileAnotherThreadWaitsForTheProxysAnswerIsNotHeldByIt)
{
    server->on("GET", "/r", TestHttpsServer::Response{200, "{}"});
    const int prazo = segundosDoTeste();
    const std::string servico = "127.0.0.1:" + std::to_string(server->port());
    const struct {
        const char* caso;
        std::string login;
        std::string senha;
        std::string autorizacao; // the credentials sent
        std::string resposta;    // the proxy's answer; none: it closes the connection
        std::string erro;
    } casos[] = {
        {"credentials, refused", "usuario", "s3cr3t",
         "Proxy-Authorization: Basic dXN1YXJpbzpzM2NyM3Q=\r\n",
         "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
         "Qor::KMS::Web::ExcecaoConexao: Cannot establish proxy connection: Proxy Authentication Required"},
        {"no credentials, forbidden", "", "", "Proxy-Authorization: Basic Og==\r\n",
         "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n<html></html>",
         "Qor::KMS::Web::ExcecaoConexao: Cannot establish proxy connection: Forbidden"},
        {"closed without an answer", "", "", "Proxy-Authorization: Basic Og==\r\n", "",
         "Qor::KMS::Web::ExcecaoConexao: The proxy closed the connection without answering the tunnel's request"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        ProxyDeTeste proxy;
        auto cfg = config(server->url(), prazo);
        cfg.proxy.host = "127.0.0.1";
        cfg.proxy.porta = proxy.port();
        cfg.proxy.login = c.login;
        cfg.proxy.senha = c.senha;
        PocoClienteWeb cliente(cfg);
        std::string erro;
        std::atomic<bool> terminou{false};
        std::thread pedido([&] {
            try {
                get(cliente, "/r");
                erro = "answered";
            } catch (const Qor::Exception& e) {
                erro = std::string(e.className()) + ": " + e.message();
            }
            terminou = true;
        });
        const std::string recebido = proxy.pedido();
        EXPECT_EQ(recebido, "CONNECT " + servico + " HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\n"
                                "Host: 127.0.0.1\r\n" + c.autorizacao + "\r\n");
        if (!recebido.empty())
            umForkNaoEsperaPeloPedidoRetido([&] { return !terminou; }, [&] {
                if (c.resposta.empty())
                    proxy.fecha();
                else
                    proxy.responde(c.resposta);
            });
        proxy.fecha();
        pedido.join();
        EXPECT_EQ(erro, c.erro);
    }
}

} // namespace
