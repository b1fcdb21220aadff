#include "ChildProcess.h"
#include "KmsSim.h"
#include "Poll.h"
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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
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

class PocoClienteWebTest : public Qor::Test::WebFixture {
protected:
    // openssl s_server on a free port with the given arguments, ready to accept.
    std::unique_ptr<TestProcess> sServer(unsigned short port, std::vector<std::string> args)
    {
        auto p = opensslServer(port, args);
        EXPECT_TRUE(Qor::Test::waitForPort(port));
        return p;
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
    // TCP connections, nobody answers them), and a socket that listens but never accepts: the
    // call on the open connection and every one after it (a new connection, a handshake that
    // gets no answer) end at the configured time-out, none later than the first.
    Qor::Test::KmsSim sim(R"({"accounts":[{"username":"u"}]})");
    Poco::Net::ServerSocket mudo;
    Qor::Test::listenAlone(mudo, 0, 8);
    auto parado = config(sim.url(), 2);
    parado.parametrosSSL.caminhoCA = sim.caFile();
    const struct {
        const char* caso;
        ConfiguracaoServico cfg;
        bool pararServico;
    } casos[] = {
        {"stopped service", parado, true},
        {"socket that never accepts", config("https://127.0.0.1:" + std::to_string(mudo.address().port()), 2), false},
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
    // from the first was closed at its end. Each request after it reaches the service once, on a
    // new connection, with no error.
    Qor::Test::KmsSim sim(R"({"accounts":[{"username":"u"}]})");
    auto cfg = config(sim.url());
    cfg.parametrosSSL.caminhoCA = sim.caFile();
    PocoClienteWeb cliente(cfg);
    const auto vezes = [&](const std::string& pedido) {
        std::istringstream log(Qor::Test::readFile(sim.logFile()));
        int n = 0;
        for (std::string linha; std::getline(log, linha);)
            n += linha.rfind("kms-sim: " + pedido + " ", 0) == 0;
        return n;
    };
    ASSERT_EQ(get(cliente, "/_sim/health"), "{}");
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        sim.restart();
        std::int32_t status = 0;
        std::uint32_t total = 0;
        EXPECT_NO_THROW(cliente.doRequest("/kms/rest/v1/reiniciado", "{}", "", {}, "POST",
                                          "application/json", &status, &total, 0));
        EXPECT_EQ(status, 404);
        EXPECT_EQ(vezes("POST /kms/rest/v1/reiniciado"), i);
    }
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
    for (const auto& c : cases) {
        unsigned short port = Qor::Test::freeLoopbackPort();
        auto s = sServer(port, c.args);
        PocoClienteWeb cliente(config("https://127.0.0.1:" + std::to_string(port)));
        try {
            get(cliente, "/");
            ADD_FAILURE() << c.nome << ": accepted";
        } catch (const ExcecaoSSL& e) {
            EXPECT_FALSE(e.message().empty()) << c.nome;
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

    Qor::Test::TestProxy aberto(dir);
    auto cfg = config(server->url());
    cfg.proxy.host = "127.0.0.1";
    cfg.proxy.porta = aberto.port();
    PocoClienteWeb direto(cfg);
    EXPECT_EQ(get(direto, "/p"), "{\"via\":1}");
    EXPECT_NE(aberto.log().find("CONNECT"), std::string::npos) << aberto.log();

    Qor::Test::TestProxy fechado(dir, "usuario", "s3cr3t");
    cfg.proxy.porta = fechado.port();
    cfg.proxy.login = "usuario";
    cfg.proxy.senha = "s3cr3t";
    PocoClienteWeb autenticado(cfg);
    EXPECT_EQ(get(autenticado, "/p"), "{\"via\":1}");

    cfg.proxy.senha = "errada";
    PocoClienteWeb recusado(cfg);
    EXPECT_THROW(get(recusado, "/p"), ExcecaoConexao);
    cfg.proxy.login.clear();
    PocoClienteWeb anonimo(cfg);
    EXPECT_THROW(get(anonimo, "/p"), ExcecaoConexao);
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
// another thread is in one is not held by it, and the child makes a request of its own.
TEST_F(PocoClienteWebTest, AForkWhileAnotherThreadLooksUpTheServicesNameIsNotHeldByIt)
{
    server->on("GET", "/r", TestHttpsServer::Response{200, "{}"});
    ResolucaoDeTeste resolucao;
    resolucao.retem();
    // A deadline the held look-up does not reach.
    const auto prazo = std::chrono::duration_cast<std::chrono::seconds>(Qor::Test::timeLeft());
    PocoClienteWeb cliente(config("https://localhost:" + std::to_string(server->port()),
                                  static_cast<int>(prazo.count())));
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

    // Forked on a thread of its own: were the fork to wait for the look-up, the test would still
    // end (failed) once it lets the look-up go.
    std::atomic<int> filho{0};
    std::thread bifurca;
    if (procurando) {
        bifurca = std::thread([&] {
            filho = Qor::Test::startChildProcess([&] {
                PocoClienteWeb proprio(config(server->url()));
                return get(proprio, "/r") == "{}" ? 0 : 2;
            });
        });
        EXPECT_TRUE(Qor::Test::pollUntil([&] { return filho > 0 && Qor::Test::childProcessEnded(filho); }))
            << "the fork waited for the name's look-up";
        EXPECT_EQ(resolucao.retidas(), 1);
    }

    resolucao.solta();
    if (bifurca.joinable())
        bifurca.join();
    pedido.join();
    if (filho > 0) {
        EXPECT_EQ(Qor::Test::waitForChildProcess(filho), 0);
    }
    EXPECT_EQ(resposta, "{}");
}

} // namespace
