#include "Poll.h"
#include "ScopedEnv.h"
#include "WebFixture.h"

#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/KMS/Web/WinHttpClienteWeb.h>

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <chrono>
#include <filesystem>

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

        const auto antes = aberto.log().size();
        ScopedEnv direto("no_proxy", "127.0.0.1");
        WinHttpClienteWeb semProxy(config(server->url(), 3, true));
        EXPECT_EQ(get(semProxy, "/p"), "{\"via\":1}");
        EXPECT_EQ(aberto.log().find("CONNECT", antes), std::string::npos);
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

} // namespace
