/*
 * Runs the KMS service facade and its REST implementation against a local HTTPS server.
 * ImplDeTeste overrides a few operations so that a test can watch overlaps, choose a failure or
 * hold a notification, while the requests still go through the implementation's own frame, Quadro.
 * KMSServiceTest builds the certificates, the server and the clients afresh for each test. The
 * tests cover headers and status handling, error wrapping, path building, the one-at-a-time rule
 * for calls, and background notifications. Those need to finish, awaited through a future or
 * encerraNotificacoes, before a test ends.
 */
#include <Qor/KMS/API/ConfiguracaoServicoKmsV1.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/restImplV1.h>

#include "restImplV1Interno.h"
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>

#include "ChildProcess.h"
#include "LogCapture.h"
#include "Poll.h"
#include "TestEnvironment.h"
#include "TestHttpsServer.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>


#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace API = Qor::KMS::API;
namespace Interno = Qor::KMS::API::interno;
namespace Cred = Qor::KMS::API::Credenciais;
namespace Web = Qor::KMS::Web;
using Rest = API::KMSService::impl::restImplV1;
using Qor::Test::TestHttpsServer;
using Qor::Test::TestTls;
using namespace std::chrono_literals;

namespace {

API::ConfiguracaoServicoKmsV1 configuracao(const std::string& url, const std::string& ca,
                                           int timeout = 10)
{
    // No client certificate or key is set, just the CA path against which the client checks the
    // server's certificate.
    return API::ConfiguracaoServicoKmsV1(url, API::ConfiguracaoServico::ParametrosSSL("", "", "", ca),
                                         API::ConfiguracaoServico::ConfiguracaoProxy(false),
                                         timeout);
}

// The first value is the access token, which the tests expect back as "Bearer tok-acesso".
const API::AutenticacaoQOrCloud autenticacao("tok-acesso", "refresh", 3600);

const API::Compartimento compartimento("c-1", "comp", "hsm", "", "", "", "",
                                       Cred::Credencial::OTP, {});

// The REST implementation with a few operations that drive the request frame, so that the
// facade's rule and the frame run against a real HTTPS server.
class ImplDeTeste : public Rest {
public:
    using Rest::Rest;

    // A request that takes the server's time: shows how calls on one object overlap.
    API::DadosGerenciador obterLinksGerenciador(const std::string& caminho) override
    {
        // Counts the calls inside this method, then raises maximo to that count if it is higher.
        // compare_exchange_weak reloads anterior when it fails, so the loop ends once this store
        // succeeds or another thread has stored at least as much.
        const int agora = ++emCurso;
        int anterior = maximo.load();
        while (agora > anterior && !maximo.compare_exchange_weak(anterior, agora)) {
        }
        Poco::JSON::Object corpo;
        Cabecalhos headers;
        std::int32_t status = 0;
        try {
            Interno::Quadro(*this).doRequest(caminho, corpo, headers, autenticacao, "GET", &status,
                                             0);
        } catch (...) {
            // The count must fall on failure too, or later calls would seem to overlap with this
            // one.
            --emCurso;
            throw;
        }
        --emCurso;
        return API::DadosGerenciador();
    }

    // Fails in the way its argument names: what the facade must do with each kind of failure.
    std::vector<API::Compartimento::restricao>
    getRestrictionsFromAPI(const std::string& tipo, const API::AutenticacaoQOrCloud&) override
    {
        // An API error, which the facade has to pass through unchanged.
        if (tipo == "api")
            throw API::ExcecaoChaveInexistente("Chave inexistente", "kms.erro.cliente.inexistente.chave");
        // A Qor exception from outside the API family, to be wrapped with this one as its cause.
        if (tipo == "conf")
            throw Qor::KMS::Conf::ExcecaoIdChaveInvalido("sem chave", "conf.erro.chave");
        // The object has no member x, so get gives an empty value, and extracting a string from it
        // throws Poco's InvalidAccessException.
        if (tipo == "json")
            Poco::JSON::Parser().parse("{}").extract<Poco::JSON::Object::Ptr>()->get("x").extract<std::string>();
        // Reached by the name "std", as by others not listed: an exception from neither the Qor
        // nor the Poco family.
        throw std::runtime_error("falhou");
    }

    // Waits for the test, then sends through the notifications' own client.
    std::string notificarCelular(const API::Compartimento&, const Cred::Semantica&,
                                 const std::string& collapseKey,
                                 const API::AutenticacaoQOrCloud& autenticacao) override
    {
        // Counted before the wait, so a test can tell that the notification has reached the gate.
        ++noPortao;
        // A shared_future that was never assigned is not valid, so without a gate the notification
        // goes straight on.
        if (portao.valid())
            portao.wait();
        Poco::JSON::Object corpo;
        corpo.set("collapse_key", collapseKey);
        const auto resposta =
            Interno::Quadro(*this).doRequestLegadoNotificacao(
                "/kms/rest/v1/notificar/enviar-mensagem", corpo, autenticacao.getAccessToken(), "POST");
        const std::string chave =
            resposta.extract<Poco::JSON::Object::Ptr>()->getValue<std::string>("collapse_key");
        // Written before set_value, so a thread that has waited on the future may read it without
        // a lock.
        fimNotificacao = std::chrono::steady_clock::now();
        // A promise takes one value, so an object of this class can serve a single notification; a
        // second would throw here.
        notificado.set_value(chave);
        return chave;
    }

    std::atomic<int> emCurso{0};
    // The highest number of calls seen inside obterLinksGerenciador at one time.
    std::atomic<int> maximo{0};
    std::atomic<int> noPortao{0};
    // Set by the test before it queues a notification, because the background thread reads it
    // without a lock.
    std::shared_future<void> portao;
    std::promise<std::string> notificado;
    std::chrono::steady_clock::time_point fimNotificacao;
};

class KMSServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tls = TestTls::make(Qor::Test::TestEnvironment::current().tmp());
        TestHttpsServer::Options opcoes;
        opcoes.certFile = tls.serverCert;
        opcoes.keyFile = tls.serverKey;
        servidor = std::make_unique<TestHttpsServer>(opcoes);
    }

    std::shared_ptr<Web::ClienteWebServiceBase> cliente(int timeout = 10)
    {
        return Web::ClienteWebServiceBase::create(
            configuracao(servidor->url(), tls.caCert, timeout).getConfiguracaoWeb());
    }

    // Held by a shared pointer because a queued notification has to keep the implementation alive;
    // an object held otherwise is refused.
    std::shared_ptr<ImplDeTeste> impl(const std::string& app = "App", const std::string& versao = "1.0",
                                      Rest::FabricaCliente fabrica = {})
    {
        return std::make_shared<ImplDeTeste>(Rest::Parametros{}, cliente(), app, versao,
                                             std::move(fabrica));
    }

    static TestHttpsServer::Response json(int status, const std::string& body)
    {
        TestHttpsServer::Response r;
        r.status = status;
        r.body = body;
        return r;
    }

    TestTls tls;
    std::unique_ptr<TestHttpsServer> servidor;
};

} // namespace

TEST_F(KMSServiceTest, OnlyTheVersionOneConfigurationBuildsAService)
{
    struct OutraConfiguracao : API::ConfiguracaoServico {
        using API::ConfiguracaoServico::ConfiguracaoServico;
        // Supplies what the base class asks for, so the object is a complete configuration and it
        // is its class, not a value, that gets refused.
        std::string getUrl() const override { return "https://127.0.0.1:1"; }
    };
    const OutraConfiguracao outra("https://127.0.0.1:1",
                                  API::ConfiguracaoServico::ParametrosSSL("", "", "", ""),
                                  API::ConfiguracaoServico::ConfiguracaoProxy(false), 5);
    try {
        API::KMSService servico(outra, "App", "1.0");
        FAIL();
    } catch (const Qor::ExcecaoSistema& e) {
        // API::ExcecaoSistema derives from this class and would be caught here too, so the exact
        // type is checked.
        EXPECT_EQ(typeid(e), typeid(Qor::ExcecaoSistema));
        EXPECT_EQ(e.message(), "Configuração de serviço inválida");
    }

    API::KMSService servico(configuracao(servidor->url(), tls.caCert), "App", "1.0");
    // The phone-login poll refuses before any request, as an API error.
    try {
        servico.obtemLoginMobile("x");
        FAIL();
    } catch (const API::ExcecaoSistema& e) {
        EXPECT_EQ(e.key(), "kms.erro.inesperado");
    }
}

TEST_F(KMSServiceTest, PublicCallsPassApiErrorsAndWrapEverythingElse)
{
    API::KMSService regra(impl());
    EXPECT_THROW(regra.obtemLoginMobile("x"), API::ExcecaoSistema);

    EXPECT_THROW(regra.getRestrictionsFromAPI("api", autenticacao), API::ExcecaoChaveInexistente);
    try {
        regra.getRestrictionsFromAPI("conf", autenticacao);
        FAIL();
    } catch (const Qor::ExcecaoSistema& e) {
        EXPECT_EQ(typeid(e), typeid(Qor::ExcecaoSistema));
        EXPECT_EQ(e.message(), "Erro inesperado");
        ASSERT_NE(e.nested(), nullptr);
        const Qor::Exception& causa = *e.nested();
        EXPECT_EQ(typeid(causa), typeid(Qor::KMS::Conf::ExcecaoIdChaveInvalido));
        EXPECT_EQ(e.nested()->message(), "sem chave");
    }
    for (const char* tipo : {"json", "std"}) {
        SCOPED_TRACE(tipo);
        try {
            regra.getRestrictionsFromAPI(tipo, autenticacao);
            FAIL();
        } catch (const Qor::ExcecaoSistema& e) {
            EXPECT_EQ(typeid(e), typeid(Qor::ExcecaoSistema));
            // Exceptions from outside the Qor family leave no cause behind, only their text.
            EXPECT_EQ(e.nested(), nullptr);
            // For the Poco error the text is what(), the exception's generic name, and not its
            // detailed message; for "std" it is the runtime_error's own text.
            EXPECT_EQ(e.message(), std::string(tipo) == "json" ? Poco::InvalidAccessException().what()
                                                                : "falhou");
        }
    }
}

TEST_F(KMSServiceTest, FrameSendsBearerAndApplicationHeadersAndJudgesTheStatus)
{
    // 202 passes while 203 does not, though both lie in the success range. For 400 the codigoErro
    // in the body picks the exception, KMS-ERR108 giving the OTP one; 404 with an empty body has a
    // class of its own.
    servidor->on("GET", "/ok", json(202, R"({"a": 1})"));
    servidor->on("GET", "/203", json(203, R"({"a": 1})"));
    servidor->on("GET", "/400", json(400, R"({"codigoErro": "KMS-ERR108", "descricao": "otp"})"));
    servidor->on("GET", "/404", json(404, ""));
    auto rest = impl();
    Interno::Quadro quadro(*rest);

    // The caller's old header, in lower case, must be replaced and not joined by a second one,
    // hence the count of one below.
    Rest::Cabecalhos headers{{"authorization", "antigo"}};
    std::int32_t status = 0;
    const auto resposta = quadro.doRequest("/ok", Poco::JSON::Object(), headers, autenticacao,
                                          "GET", &status, 0);
    EXPECT_EQ(status, 202);
    EXPECT_EQ(resposta.extract<Poco::JSON::Object::Ptr>()->getValue<int>("a"), 1);
    const auto pedido = servidor->lastRequest();
    EXPECT_EQ(pedido.header("authorization"), "Bearer tok-acesso");
    EXPECT_EQ(pedido.headerCount("authorization"), 1u);
    EXPECT_EQ(pedido.header("X-QorApp"), "App");
    EXPECT_EQ(pedido.header("X-QorAppVersion"), "1.0");

    EXPECT_THROW(quadro.doRequest("/203", Poco::JSON::Object(), autenticacao, "GET"),
                 API::ExcecaoErroDeServidor);
    EXPECT_THROW(quadro.doRequest("/400", Poco::JSON::Object(), autenticacao, "GET"),
                 API::ExcecaoAutenticacaoOtp);
    EXPECT_THROW(quadro.doRequest("/404", Poco::JSON::Object(), autenticacao, "GET"),
                 API::ExcecaoEntidadeNaoEncontrada404);

    // Empty token, name and version leave their headers out.
    auto anonimo = impl("", "");
    Interno::Quadro(*anonimo).doRequest("/ok", Poco::JSON::Object(), "GET");
    const auto semNada = servidor->lastRequest();
    EXPECT_FALSE(semNada.hasHeader("authorization"));
    EXPECT_FALSE(semNada.hasHeader("X-QorApp"));
    EXPECT_FALSE(semNada.hasHeader("X-QorAppVersion"));
}

TEST_F(KMSServiceTest, BinaryTotalCountAndLegacyRequests)
{
    // The hex escape ends before P, which is no hex digit, so the body is the four bytes 0x89, P,
    // N and G.
    servidor->on("POST", "/png", json(200, "\x89PNG"));
    // For a binary request 201 counts as a failure, and its body is read as an error: KMS-ERR102
    // becomes ExcecaoPortalTokenInvalido.
    servidor->on("POST", "/png201", json(201, R"({"codigoErro": "KMS-ERR102", "descricao": "d"})"));
    TestHttpsServer::Response lista = json(200, "[]");
    lista.headers = {{"X-Total-Count", "37"}};
    servidor->on("GET", "/lista", lista);
    // Legacy answers are judged by their sucesso member and not by the status: 500 with true
    // passes, 200 with false throws according to the chave inside statusRetorno, and an answer
    // without sucesso ends in Poco's own exception.
    servidor->on("POST", "/legado-ok", json(500, R"({"sucesso": true, "x": 2})"));
    servidor->on("POST", "/legado-sem", json(200, R"({"x": 2})"));
    servidor->on("POST", "/legado-falha", json(200, R"({"sucesso": false, "statusRetorno":
        {"chave": "kms.erro.cliente.inexistente.chave", "descricao": "d", "excecao": null}})"));
    auto rest = impl();
    Interno::Quadro quadro(*rest);

    Rest::Cabecalhos headers;
    EXPECT_EQ(quadro.doRequestBinary("/png", Poco::JSON::Object(), headers, autenticacao, "POST"),
              (std::vector<unsigned char>{0x89, 'P', 'N', 'G'}));
    EXPECT_THROW(quadro.doRequestBinary("/png201", Poco::JSON::Object(), headers, autenticacao, "POST"),
                 API::ExcecaoPortalTokenInvalido);

    int total = 0;
    std::int32_t status = 0;
    quadro.doRequestWithTotalCount("/lista", Poco::JSON::Object(), headers, autenticacao, "GET",
                                  &status, &total);
    EXPECT_EQ(total, 37);

    EXPECT_EQ(quadro.doRequestLegado("/legado-ok", Poco::JSON::Object(), "t", "POST")
                  .extract<Poco::JSON::Object::Ptr>()->getValue<int>("x"),
              2);
    EXPECT_EQ(servidor->lastRequest().header("authorization"), "Bearer t");
    try {
        quadro.doRequestLegado("/legado-sem", Poco::JSON::Object(), "t", "POST");
        FAIL();
    } catch (const Poco::InvalidAccessException& e) {
        EXPECT_EQ(e.message(), "Can not convert empty value.");
    }
    EXPECT_THROW(quadro.doRequestLegado("/legado-falha", Poco::JSON::Object(), "t", "POST"),
                 API::ExcecaoChaveInexistente);

    // The error report is a legacy request with the report as its one member.
    servidor->on("POST", "/kms/rest/relatorio-erro", json(200, R"({"sucesso": true})"));
    rest->enviarRelatorioErro("relato", "t");
    EXPECT_EQ(servidor->lastRequest().body, R"({"relatorio":"relato"})");
}

TEST_F(KMSServiceTest, TimeoutsAreTranslatedOnlyByTheJsonRequest)
{
    TestHttpsServer::Response lento = json(200, "{}");
    // The answer is held for 2500 ms against a client time-out of 1 second, so both requests below
    // time out.
    lento.delayMs = 2500;
    servidor->on("GET", "/lento", lento);
    auto rest = std::make_shared<ImplDeTeste>(Rest::Parametros{}, cliente(1), "App", "1.0");
    Interno::Quadro quadro(*rest);
    Rest::Cabecalhos headers;
    std::int32_t status = 0;
    int total = 0;
    try {
        quadro.doRequest("/lento", Poco::JSON::Object(), headers, autenticacao, "GET", &status, 0);
        FAIL();
    } catch (const API::ExcecaoTimeout& e) {
        EXPECT_EQ(e.message(), "Erro de conexão timeout");
        EXPECT_EQ(e.key(), "kms.erro.cliente.conexao.timeout");
    }
    // This request lets the web client's exception through, so a caller that handles just the API
    // time-out will not catch it.
    EXPECT_THROW(quadro.doRequestWithTotalCount("/lento", Poco::JSON::Object(), headers, autenticacao,
                                               "GET", &status, &total),
                 Web::ExcecaoTimeout);
}

TEST_F(KMSServiceTest, RequestBodiesNeverReachTheLog)
{
    servidor->on("POST", "/falha", json(500, R"({"erro": "interno"})"));
    auto rest = impl();
    Interno::Quadro quadro(*rest);
    const char* const loggers[] = {"Qor::KMS::API::KMSService::impl::restImplV1::trataStatusResponse",
                                   "Qor::KMS::API::KMSService::impl::restImplV1::doRequest"};
    std::vector<Poco::AutoPtr<Qor::Test::LogCapture>> capturas;
    for (const char* nome : loggers)
        capturas.emplace_back(new Qor::Test::LogCapture(nome));

    Poco::JSON::Object corpo;
    corpo.set("senha", "segredo-do-pkcs12");
    corpo.set("pkcs12", "QUJDREVGR0g=");
    Rest::Cabecalhos headers;
    std::int32_t status = 0;
    EXPECT_THROW(quadro.doRequest("/falha", corpo, headers, autenticacao, "POST", &status, 0),
                 API::ExcecaoErroDeServidor);
    std::vector<std::string> linhas;
    for (auto& c : capturas) {
        c->detach();
        for (const auto& l : c->lines())
            linhas.push_back(l);
    }
    // Finding the path and the status shows that the captures work; without that, the absence of
    // the secrets could just mean that nothing was logged.
    bool caminho = false, statusLogado = false;
    for (const auto& l : linhas) {
        EXPECT_EQ(l.find("segredo-do-pkcs12"), std::string::npos) << l;
        EXPECT_EQ(l.find("QUJDREVGR0g="), std::string::npos) << l;
        caminho = caminho || l.find("/falha") != std::string::npos;
        // 0x1F4 is 256 + 240 + 4 = 500, the same status in both notations.
        statusLogado = statusLogado || l == "statusResponse: 0x1F4 - 500";
    }
    EXPECT_TRUE(caminho);
    EXPECT_TRUE(statusLogado);
}

TEST(KmsPathTest, BasePathFollowsTheKindAndSegmentsCannotEscape)
{
    for (int tipo = Cred::Credencial::PIN; tipo <= Cred::Credencial::INDEFINIDO; ++tipo) {
        SCOPED_TRACE(tipo);
        // Only PSC has a base path of its own; the other kinds, INDEFINIDO included, share one.
        EXPECT_EQ(Interno::basePath(static_cast<Cred::Credencial::Tipo>(tipo)),
                  tipo == Cred::Credencial::PSC ? "/kms/rest/v1-psc/" : "/kms/rest/v1/");
    }
    EXPECT_EQ(Interno::segmento("0b6f-11aa"), "0b6f-11aa");
    // Slash, question mark and hash are encoded, so the text cannot open a new segment, a query or
    // a fragment. The dots may stay because the segment holds more than dots.
    EXPECT_EQ(Interno::segmento("../admin?x=1#f"), "..%2Fadmin%3Fx=1%23f");
    // The percent sign becomes %25, so text that looks like an escape is not decoded as one.
    EXPECT_EQ(Interno::segmento("a b/c;d%e"), "a%20b%2Fc%3Bd%25e");
    // A segment of just one or two dots would be taken as a path step, so here the dots are
    // encoded too.
    EXPECT_EQ(Interno::segmento(".."), "%2E%2E");
    EXPECT_EQ(Interno::segmento("."), "%2E");
    // Encoding goes byte by byte over UTF-8: ç is C3 A7, ã is C3 A3, and o stays as it is.
    EXPECT_EQ(Interno::segmento("ção"), "%C3%A7%C3%A3o");
}

TEST_F(KMSServiceTest, CallsOnOneObjectRunOneAfterTheOther)
{
    TestHttpsServer::Response lento = json(200, "{}");
    // The delay gives overlapping calls time to meet. Four threads with two calls each make eight
    // requests, at least 1.2 seconds when run one by one.
    lento.delayMs = 150;
    servidor->on("GET", "/lento", lento);
    auto rest = impl();
    API::KMSService servico(rest);

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 2; ++j)
                servico.obterLinksGerenciador("/lento");
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(servidor->requests().size(), 8u);
    // The facade must let one call at a time into the implementation, so the count may not have
    // risen above one.
    EXPECT_EQ(rest->maximo.load(), 1);
}

TEST_F(KMSServiceTest, NotificationOutlivesTheDroppedServiceAndUsesItsOwnClient)
{
    servidor->on("POST", "/kms/rest/v1/notificar/enviar-mensagem",
                 json(200, R"({"sucesso": true, "collapse_key": "ck"})"));
    // A plain int is enough, because it is read after the future is ready and the client is made
    // before that.
    int clientesFeitos = 0;
    auto rest = impl("App", "1.0", [&] {
        ++clientesFeitos;
        return cliente();
    });
    std::promise<void> abre;
    rest->portao = abre.get_future().share();
    auto resultado = rest->notificado.get_future();
    std::weak_ptr<ImplDeTeste> vivo = rest;

    auto servico = std::make_unique<API::KMSService>(rest);
    // Leaves the service as the owner, so after servico.reset() just the queued notification can
    // keep the object alive.
    rest.reset();
    servico->notificarCelularSemResposta(compartimento,
                                         Cred::Semantica(Cred::Semantica::REMOVER_TOKEN_PRE_AUTORIZACAO),
                                         "ck", autenticacao);
    EXPECT_TRUE(servidor->requests().empty()); // returned before anything was sent
    servico.reset();
    EXPECT_FALSE(vivo.expired()); // the queued notification keeps the implementation

    abre.set_value();
    ASSERT_EQ(resultado.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(resultado.get(), "ck");
    EXPECT_EQ(servidor->lastRequest().header("authorization"), "Bearer tok-acesso");
    EXPECT_EQ(clientesFeitos, 1);

    // Polled, since the notification's thread drops its reference some time after it has set the
    // promise.
    EXPECT_TRUE(Qor::Test::pollUntil([&] { return vivo.expired(); })); // and lets it go once done
}

TEST_F(KMSServiceTest, NotificationDoesNotWaitForTheCallInProgress)
{
    auto rest = impl();
    std::promise<void> abre;
    rest->portao = abre.get_future().share();
    // Shared, because the server's handler and the test both wait on it.
    const std::shared_future<std::string> resultado = rest->notificado.get_future().share();
    // The call's answer waits for the notification's end (within the client's time-out): a
    // notification that waited for the call would end after it.
    servidor->on("GET", "/lento", [resultado](const TestHttpsServer::Request&) {
        // Eight seconds is under the client's time-out of 10. If the notification were stuck
        // behind the call, the call would still end normally and the comparison of end times would
        // fail.
        resultado.wait_for(8s);
        return json(200, "{}");
    });
    servidor->on("POST", "/kms/rest/v1/notificar/enviar-mensagem",
                 json(200, R"({"sucesso": true, "collapse_key": "ck"})"));
    API::KMSService servico(rest);

    // The notification is queued first; a call on the object then holds the service's client
    // while the notification runs.
    servico.notificarCelularSemResposta(compartimento, Cred::Semantica(Cred::Semantica::ASSINAR),
                                        "ck", autenticacao);
    std::chrono::steady_clock::time_point fimChamada;
    std::thread chamada([&] {
        servico.obterLinksGerenciador("/lento");
        fimChamada = std::chrono::steady_clock::now();
    });
    // The gate opens only once the call is inside the implementation, so the notification really
    // runs beside it.
    while (rest->emCurso.load() == 0)
        std::this_thread::sleep_for(1ms);
    abre.set_value();
    ASSERT_EQ(resultado.wait_for(10s), std::future_status::ready);
    // The join orders the other thread's write of fimChamada before the read below.
    chamada.join();
    EXPECT_LT(rest->fimNotificacao, fimChamada);
}

// A child forked while a notification waits on a thread of the pool has none of the pool's
// threads: its own notification is sent on a thread of its own, and its end waits for that one
// only.
TEST_F(KMSServiceTest, AChildForkedWhileANotificationWaitsSendsItsOwnAndEndsWithIt)
{
    servidor->on("POST", "/kms/rest/v1/notificar/enviar-mensagem",
                 json(200, R"({"sucesso": true, "collapse_key": "ck"})"));
    auto rest = impl();
    std::promise<void> abre;
    rest->portao = abre.get_future().share();
    auto resultado = rest->notificado.get_future();
    API::KMSService servico(rest);
    servico.notificarCelularSemResposta(compartimento, Cred::Semantica(Cred::Semantica::ASSINAR), "ck",
                                        autenticacao);
    // The fork has to come after the notification stands at the gate; earlier, the pool might not
    // yet be busy and the case would not be shown.
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return rest->noPortao == 1; }));

    const int filho = Qor::Test::startChildProcess([&] {
        // A new implementation, whose gate is not set; the inherited one waits for a promise that
        // nobody fulfils in the child.
        auto proprio = impl();
        auto doFilho = proprio->notificado.get_future();
        API::KMSService servicoDoFilho(proprio);
        servicoDoFilho.notificarCelularSemResposta(compartimento, Cred::Semantica(Cred::Semantica::ASSINAR),
                                                   "ck", autenticacao);
        // The results tell the outcomes apart: 0 for the right key, 2 for no notification in time,
        // 3 for a wrong answer.
        if (doFilho.wait_for(Qor::Test::timeLeft()) != std::future_status::ready)
            return 2;
        API::KMSService::encerraNotificacoes();
        return doFilho.get() == "ck" ? 0 : 3;
    });
    // The parent's notification is still held at the gate here, so a child that waited for it
    // could not finish in time.
    EXPECT_EQ(std::optional<int>(0), Qor::Test::waitForChildProcess(filho, Qor::Test::timeLeft()));

    abre.set_value();
    ASSERT_EQ(resultado.wait_for(Qor::Test::timeLeft()), std::future_status::ready);
    EXPECT_EQ(resultado.get(), "ck");
    API::KMSService::encerraNotificacoes();
}

TEST_F(KMSServiceTest, FailedNotificationsAreSwallowed)
{
    // Nothing listens on the service's port: the notification fails at once, on the pool
    // thread, and the failure stays there.
    const std::string fechado = "https://127.0.0.1:" + std::to_string(Qor::Test::freeLoopbackPort());
    // The plain implementation is used, so its own notificarCelular runs and meets the closed
    // port.
    auto rest = std::make_shared<Rest>(
        Rest::Parametros{},
        Web::ClienteWebServiceBase::create(configuracao(fechado, tls.caCert, 10).getConfiguracaoWeb()),
        "App", "1.0");
    API::KMSService servico(rest);
    EXPECT_NO_THROW(servico.notificarCelularSemResposta(
        compartimento, Cred::Semantica(Cred::Semantica::ASSINAR), "", autenticacao));

    // Not held by a shared pointer: nothing could keep it alive for the pool.
    Rest solto(Rest::Parametros{}, cliente(), "App", "1.0");
    EXPECT_THROW(solto.notificarCelularSemResposta(compartimento,
                                                   Cred::Semantica(Cred::Semantica::ASSINAR), "",
                                                   autenticacao),
                 Qor::ExcecaoSistema);
    EXPECT_NO_THROW(solto.operacaoSemEfeito());
    EXPECT_THROW(solto.operacaoNaoImplementada(), API::ExcecaoSistema);
    try {
        solto.operacaoDepreciada();
    } catch (const API::ExcecaoSistema& e) {
        EXPECT_EQ(e.message(), "Função depreciada");
        EXPECT_EQ(e.key(), "kms.erro.inesperado");
    }
    // The swallowed notification may still be on its way: let it end before the process does.
    API::KMSService::encerraNotificacoes();
}
