#include "ChildProcess.h"
#include "KmsFront.h"
#include "KmsSim.h"
#include "ScopedEnv.h"
#include "TestEnvironment.h"
#include "WebFixture.h"

#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/KMS/Web/PocoClienteWeb.h>
#include <Qor/KMS/Web/WinHttpClienteWeb.h>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace Qor::KMS::Web;
using Qor::Test::KmsFront;
using Qor::Test::TestHttpsServer;
using Resposta = TestHttpsServer::Response;
using Fim = TestHttpsServer::Response::Ending;

namespace {

// Each row runs on both transports: the Poco one, and the libcurl one of the client that follows
// the system's proxy.
enum class Transporte { Poco, SistemaProxy };

const char* const kSemente = R"({"accounts":[{"username":"u"}]})";

enum class Desfecho { Respondido, Conexao, Ssl, Timeout, Outro };

const char* nomeDe(Desfecho d)
{
    switch (d) {
    case Desfecho::Respondido: return "answered";
    case Desfecho::Conexao: return "connection error";
    case Desfecho::Ssl: return "TLS error";
    case Desfecho::Timeout: return "time-out";
    case Desfecho::Outro: break;
    }
    return "another error";
}

// A POST to the service through the client, and how it ended; the answer's body in `corpo`.
Desfecho pede(ClienteWebServiceBase& cliente, const std::string& caminho, std::string* corpo = nullptr)
{
    std::int32_t status = 0;
    std::uint32_t total = 0;
    try {
        const std::string recebido =
            cliente.doRequest(caminho, "{}", "", {}, "POST", "application/json", &status, &total, 0);
        if (corpo != nullptr)
            *corpo = recebido;
        return Desfecho::Respondido;
    } catch (const ExcecaoSSL&) {
        return Desfecho::Ssl;
    } catch (const ExcecaoTimeout&) {
        return Desfecho::Timeout;
    } catch (const ExcecaoConexao& e) {
        return std::string(e.className()) == "Qor::KMS::Web::ExcecaoConexao" ? Desfecho::Conexao
                                                                            : Desfecho::Outro;
    } catch (...) {
        return Desfecho::Outro;
    }
}

// The process's resident memory now, in bytes.
std::size_t memoriaResidente()
{
    std::ifstream status("/proc/self/status");
    for (std::string linha; std::getline(status, linha);) {
        if (linha.rfind("VmRSS:", 0) == 0)
            return std::stoul(linha.substr(6)) * 1024;
    }
    return 0;
}

// How far the process's resident memory rose above what it was before while `chamada` ran, as
// sampled on another thread.
std::size_t crescimentoDuranteA(const std::function<void()>& chamada)
{
    const std::size_t antes = memoriaResidente();
    std::atomic<bool> acabou{false};
    std::atomic<std::size_t> maximo{antes};
    std::thread amostra([&] {
        while (!acabou) {
            maximo = std::max(maximo.load(), memoriaResidente());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    chamada();
    acabou = true;
    amostra.join();
    return std::max(maximo.load(), memoriaResidente()) - antes;
}

class FrenteDoServicoTest : public Qor::Test::WebFixture, public ::testing::WithParamInterface<Transporte> {
protected:
    // The system-proxy client follows the environment's proxy: none here.
    Qor::Test::ScopedEnv semProxy{{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                  {"http_proxy", std::nullopt},  {"no_proxy", std::nullopt},
                                  {"NO_PROXY", std::nullopt},    {"all_proxy", std::nullopt},
                                  {"ALL_PROXY", std::nullopt}};

    static std::unique_ptr<ClienteWebServiceBase> cliente(const std::string& url, int timeout = 3)
    {
        if (GetParam() == Transporte::Poco)
            return std::make_unique<PocoClienteWeb>(config(url, timeout));
        return std::make_unique<WinHttpClienteWeb>(config(url, timeout, true));
    }

    static KmsFront::Rule encaminhaTudo()
    {
        return [](const TestHttpsServer::Request&, int, const KmsFront::Forward& encaminha) { return encaminha(); };
    }
};

// A kept connection that ends with no answer to the request written on it, as a service
// restarting right after its work or a balancer cutting a kept connection does: that request
// may have been acted on, so it is never sent again (the call fails as a connection error),
// and the next call, on a new connection, is answered.
TEST_P(FrenteDoServicoTest, ARequestOnAKeptConnectionCutWithoutAnAnswerIsNeverSentTwice)
{
    Qor::Test::KmsSim sim(kSemente);
    const struct {
        const char* caso;
        bool encaminha; // whether the front forwarded the request it had read before the cut
    } casos[] = {{"cut after forwarding", true}, {"cut before forwarding", false}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        KmsFront frente(sim, serverOptions(), [&c](const TestHttpsServer::Request&, int n, const KmsFront::Forward& encaminha) {
            if (n < 2)
                return encaminha();
            if (c.encaminha)
                encaminha();
            Resposta corte;
            corte.ending = Fim::Cut;
            return corte;
        });
        auto web = cliente(frente.url());
        bool falhou = false;
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            const std::string caminho = std::string("/kms/rest/v1/") + (c.encaminha ? "depois-" : "antes-") + std::to_string(i);
            const Desfecho d = pede(*web, caminho);
            const std::size_t noServico = frente.atTheService("POST " + caminho);
            EXPECT_TRUE(d == Desfecho::Respondido || d == Desfecho::Conexao) << nomeDe(d);
            EXPECT_EQ(noServico, d == Desfecho::Respondido || c.encaminha ? 1u : 0u);
            if (falhou) {
                EXPECT_EQ(d, Desfecho::Respondido) << nomeDe(d);
            }
            falhou = d != Desfecho::Respondido;
        }
    }
}

// The service closes each kept connection a moment after its answer, as its idle time-out does,
// while the client sends the next request at once: each call is answered, or fails as a
// connection error (one the error ladder offers to try again), never as TLS interference; the
// service receives each request at most once, and each answered one.
TEST_P(FrenteDoServicoTest, AnIdleCloseRacingTheNextRequestIsAConnectionErrorAndNeverASecondSend)
{
    Qor::Test::KmsSim sim(kSemente);
    for (const int ms : {2, 20}) {
        SCOPED_TRACE(ms);
        KmsFront frente(sim, serverOptions(), [ms](const TestHttpsServer::Request&, int, const KmsFront::Forward& encaminha) {
            Resposta r = encaminha();
            r.ending = Fim::CutAfter;
            r.cutAfterMs = ms;
            return r;
        });
        auto web = cliente(frente.url());
        bool falhou = false;
        for (int i = 0; i < 20; ++i) {
            const std::string caminho = "/kms/rest/v1/ocioso-" + std::to_string(ms) + "-" + std::to_string(i);
            const Desfecho d = pede(*web, caminho);
            EXPECT_TRUE(d == Desfecho::Respondido || d == Desfecho::Conexao) << i << ": " << nomeDe(d);
            const std::size_t noServico = frente.atTheService("POST " + caminho);
            EXPECT_LE(noServico, 1u) << i;
            if (d == Desfecho::Respondido) {
                EXPECT_EQ(noServico, 1u) << i;
            }
            // A request after a failed one goes on a new connection, where it comes first.
            if (falhou) {
                EXPECT_EQ(d, Desfecho::Respondido) << i << ": " << nomeDe(d);
            }
            falhou = d != Desfecho::Respondido;
        }
    }
}

// The service's answer, in a body that names the request it answers: a client that pairs an
// answer with another request shows it.
Resposta identificada(const TestHttpsServer::Request& pedido, const KmsFront::Forward& encaminha)
{
    Resposta r = encaminha();
    r.body = R"({"pedido":")" + pedido.target + R"("})";
    return r;
}

std::string corpoDe(const std::string& caminho)
{
    return R"({"pedido":")" + caminho + R"("})";
}

// The service closes a kept connection that stays idle a while after its answer, as its
// keep-alive time-out or a balancer's idle close does, with close_notify or a bare FIN, or after a
// 408: that close is the client's to find before it writes a request there, so every call is
// answered, with its own answer, and the service receives each request once. Calls go back to
// back (a close at 0 ms comes with the answer) or each after the front's close.
TEST_P(FrenteDoServicoTest, AnIdleCloseOrA408BeforeItCostsNoRequest)
{
    Qor::Test::KmsSim sim(kSemente);
    const struct {
        const char* caso;
        int ms;
        bool closeNotify;
        bool requestTimeout;
        bool compassado; // each call after the front closed the connection
    } casos[] = {
        {"close_notify at 0 ms", 0, true, false, false},
        {"FIN at 0 ms", 0, false, false, false},
        {"close_notify at 20 ms, back to back", 20, true, false, false},
        {"FIN at 20 ms, back to back", 20, false, false, false},
        {"close_notify at 500 ms, back to back", 500, true, false, false},
        {"FIN at 500 ms, back to back", 500, false, false, false},
        {"close_notify at 20 ms, paced", 20, true, false, true},
        {"FIN at 20 ms, paced", 20, false, false, true},
        {"close_notify at 500 ms, paced", 500, true, false, true},
        {"FIN at 500 ms, paced", 500, false, false, true},
        {"a 408 at 0 ms", 0, true, true, false},
        {"a 408 at 20 ms, paced", 20, true, true, true},
    };
    int linha = 0;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        std::atomic<int> ligacoes{0};
        KmsFront frente(sim, serverOptions(), [&c, &ligacoes](const TestHttpsServer::Request& r, int n, const KmsFront::Forward& encaminha) {
            ligacoes += n == 1;
            Resposta resposta = identificada(r, encaminha);
            resposta.ending = Fim::IdleClose;
            resposta.cutAfterMs = c.ms;
            resposta.closeNotify = c.closeNotify;
            resposta.requestTimeout = c.requestTimeout;
            return resposta;
        });
        auto web = cliente(frente.url());
        ++linha;
        std::size_t noServico = 0;
        for (int i = 0; i < 20; ++i) {
            const std::string caminho = "/kms/rest/v1/ociosa-" + std::to_string(linha) + "-" + std::to_string(i);
            std::string corpo;
            const Desfecho d = pede(*web, caminho, &corpo);
            EXPECT_EQ(d, Desfecho::Respondido) << i << ": " << nomeDe(d);
            EXPECT_EQ(corpo, corpoDe(caminho)) << i;
            noServico += frente.atTheService("POST " + caminho);
            if (c.compassado) {
                ASSERT_TRUE(frente.awaitIdleCloses(static_cast<std::size_t>(i) + 1)) << i;
            }
        }
        EXPECT_EQ(noServico, 20u);
        // A connection nothing came on stays in use.
        if (c.ms == 500 && !c.compassado) {
            EXPECT_EQ(ligacoes, 1);
        }
    }
}

// A front that sends each answer once more, unasked, as a balancer out of step with its
// connections does: the stray copy waits on the kept connection, and no call takes it for its
// own answer.
TEST_P(FrenteDoServicoTest, AnAnswerSentTwiceIsNeverTakenForTheNextRequests)
{
    Qor::Test::KmsSim sim(kSemente);
    KmsFront frente(sim, serverOptions(), [](const TestHttpsServer::Request& r, int, const KmsFront::Forward& encaminha) {
        Resposta resposta = identificada(r, encaminha);
        resposta.ending = Fim::Twice;
        return resposta;
    });
    auto web = cliente(frente.url());
    for (int i = 0; i < 20; ++i) {
        const std::string caminho = "/kms/rest/v1/duas-vezes-" + std::to_string(i);
        std::string corpo;
        const Desfecho d = pede(*web, caminho, &corpo);
        EXPECT_EQ(d, Desfecho::Respondido) << i << ": " << nomeDe(d);
        EXPECT_EQ(corpo, corpoDe(caminho)) << i;
        EXPECT_EQ(frente.atTheService("POST " + caminho), 1u) << i;
    }
}

// An answer that passes the bound, by its Content-Length or while it comes, fails before the
// time-out with the process's memory near the bound; one shorter than its Content-Length was
// cut on its way. Each is a connection error.
TEST_P(FrenteDoServicoTest, AnAnswerPastTheBoundOrShorterThanItsLengthIsAConnectionError)
{
    Qor::Test::KmsSim sim(kSemente);
    const std::string bloco(64 * 1024, ' ');
    const struct {
        const char* caso;
        Resposta resposta;
    } casos[] = {
        {"a Content-Length of 1 GB", [&] {
             Resposta r(200, bloco);
             r.ending = Fim::Flood;
             r.declaredLength = 1LL << 30;
             return r;
         }()},
        {"an endless chunked body", [&] {
             Resposta r(200, bloco);
             r.ending = Fim::Flood;
             return r;
         }()},
        {"7 of 1000 bytes, then a clean close", [] {
             Resposta r(200, "{\"a\":1}");
             r.ending = Fim::ShortBody;
             r.declaredLength = 1000;
             return r;
         }()},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        KmsFront frente(sim, serverOptions(), [&c](const TestHttpsServer::Request& r, int, const KmsFront::Forward& encaminha) {
            return r.path == "/kms/rest/v1/grande" ? c.resposta : encaminha();
        });
        auto web = cliente(frente.url(), 5);
        ASSERT_EQ(pede(*web, "/kms/rest/v1/antes"), Desfecho::Respondido);
        Desfecho d = Desfecho::Outro;
        const std::size_t crescimento = crescimentoDuranteA([&] { d = pede(*web, "/kms/rest/v1/grande"); });
        EXPECT_EQ(d, Desfecho::Conexao) << nomeDe(d);
        EXPECT_LT(crescimento, 4 * ClienteWebServiceBase::maximoDaResposta + (16u << 20));
        // What was left of that answer is not read as the next one's.
        EXPECT_EQ(pede(*web, "/kms/rest/v1/depois"), Desfecho::Respondido);
    }
}

// A service name with an address of each family, its service listening on one of them only: the
// client reaches it whichever family the look-up gives first. The name is the hosts file's, in a
// mount namespace of a child's own.
TEST_P(FrenteDoServicoTest, ANameWithAnAddressOfEachFamilyIsReachedOnTheOneItsServiceListensOn)
{
    Qor::Test::KmsSim sim(kSemente);
    const auto emitido = tls().issue("duplo", "duplo.test");
    const std::string certificado = emitido.first, chave = emitido.second;
    const std::string hosts = Qor::Test::TestEnvironment::current().tmp() + "/hosts-duplo";
    Qor::Test::writeFile(hosts, "127.0.0.1 localhost\n127.0.0.1 duplo.test\n::1 duplo.test\n");
    for (const char* endereco : {"::1", "127.0.0.1"}) {
        SCOPED_TRACE(endereco);
        const int codigo = Qor::Test::runInChildProcess([&]() -> int {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
                std::cerr << "no hosts file of the child's own: " << std::strerror(errno) << std::endl;
                return 2;
            }
            TestHttpsServer::Options opcoes = serverOptions();
            opcoes.certFile = certificado;
            opcoes.keyFile = chave;
            opcoes.host = endereco;
            KmsFront frente(sim, opcoes, encaminhaTudo());
            auto web = cliente("https://duplo.test:" + std::to_string(frente.port()));
            const Desfecho d = pede(*web, "/kms/rest/v1/duplo");
            if (d != Desfecho::Respondido) {
                std::cerr << nomeDe(d) << std::endl;
                return 3;
            }
            return 0;
        });
        EXPECT_EQ(codigo, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Transportes, FrenteDoServicoTest,
                         ::testing::Values(Transporte::Poco, Transporte::SistemaProxy),
                         [](const ::testing::TestParamInfo<Transporte>& i) {
                             return i.param == Transporte::Poco ? "Poco" : "SistemaProxy";
                         });

} // namespace
