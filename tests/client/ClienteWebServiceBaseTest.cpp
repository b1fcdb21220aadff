/*
 * Checks the rules shared by the web service clients: how bodies and queries are written, how
 * answers are read, what reaches the log and which transport is chosen. The static helpers are
 * called directly, with no server. The request helpers then run against a local HTTPS server, once
 * for each transport, so a rule that holds in only one client fails under that client's name.
 * Those tests register their answers on the server first, send, and then look at the last request
 * it received.
 */
#include "LogCapture.h"
#include "WebFixture.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/Web/ClienteWebServiceBase.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/KMS/Web/PocoClienteWeb.h>
#include <Qor/KMS/Web/WinHttpClienteWeb.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <chrono>
#include <sstream>

using namespace Qor::KMS::Web;
using Qor::Test::TestHttpsServer;

namespace {

class ClienteWebServiceTest : public Qor::Test::WebFixture {};

TEST_F(ClienteWebServiceTest, ProxyFromOneFlagAndIndependentCopies)
{
    // The flag sets usarProxySO and nothing else: host, login and password stay empty and the port
    // stays 0 either way.
    for (bool flag : {true, false}) {
        ConfiguracaoProxy proxy(flag);
        EXPECT_TRUE(proxy.host.empty());
        EXPECT_TRUE(proxy.login.empty());
        EXPECT_TRUE(proxy.senha.empty());
        EXPECT_EQ(proxy.porta, 0);
        EXPECT_EQ(proxy.usarProxySO, flag);
    }

    ParametrosSSL ssl;
    ssl.caminhoCA = tls().caCert;
    ssl.certificadoCliente = "cert";
    ssl.chavePrivada = "key";
    EXPECT_FALSE(ssl.temCertificadoCliente()); // three of four is none
    ssl.senhaChave = "pw";
    EXPECT_TRUE(ssl.temCertificadoCliente());
    // Without the password the set is incomplete again, so the client below is configured with no
    // client certificate.
    ssl.senhaChave.clear();

    ConfiguracaoServico original("https://127.0.0.1:1", ssl, ConfiguracaoProxy(false), 7);
    PocoClienteWeb cliente(original);
    // Changed after the client was built: it must go on with its own copy, time-out 7 and port 1,
    // not 99 and 2.
    original.url = "https://other:2";
    original.timeout = 99;
    EXPECT_EQ(cliente.getConfiguracao().getUrl(), "https://127.0.0.1:1");
    EXPECT_EQ(cliente.getConfiguracao().timeout, 7);
    EXPECT_EQ(cliente.getUri().getPort(), 1);
}

TEST(ClienteWebServiceBaseTest, UrlEncodeKeepsOnlyLettersAndDigits)
{
    // Even '-', '.', '_' and '~', which URLs may carry as they are, get escaped. Text is encoded
    // byte by byte, so "é", two bytes in UTF-8, becomes %C3%A9.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"abcXYZ019", "abcXYZ019"},
        {"x y", "x%20y"},
        {"a-b", "a%2Db"},
        {"c~d", "c%7Ed"},
        {"_.", "%5F%2E"},
        {"é", "%C3%A9"},
        {"+/=", "%2B%2F%3D"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClienteWebServiceBase::urlEncode(c.in), c.out) << c.in;
}

TEST(ClienteWebServiceBaseTest, JsonBodiesAreCompactWithMembersSortedByName)
{
    // An object with no members gives an empty text, not "{}"; the "{}" that an empty POST carries
    // is checked in BodyAndQueryRules.
    EXPECT_EQ(ClienteWebServiceBase::jsonToStr(Poco::JSON::Object()), "");

    // These objects keep insertion order, here z before b, so sorted output can only be the work
    // of jsonToStr. The same object is used as a member and inside an array to show that sorting
    // reaches every depth of this body.
    Poco::JSON::Object::Ptr inner = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
    inner->set("z", 1);
    inner->set("b", "x\"y");
    Poco::JSON::Array::Ptr valores = new Poco::JSON::Array;
    valores->add(inner);
    valores->add("s");
    Poco::JSON::Object body(Poco::JSON_PRESERVE_KEY_ORDER);
    body.set("zeta", true);
    body.set("valores", valores);
    body.set("alfa", inner);
    // An empty Var is written as null. "Beta" comes before "alfa" because names are compared by
    // byte, and capitals come before small letters.
    body.set("Beta", Poco::Dynamic::Var());
    EXPECT_EQ(ClienteWebServiceBase::jsonToStr(body),
              R"({"Beta":null,"alfa":{"b":"x\"y","z":1},"valores":[{"b":"x\"y","z":1},"s"],"zeta":true})");
}

// Texts in a body are escaped exactly as the JSON library writes them.
TEST(ClienteWebServiceBaseTest, JsonBodyTextsAreEscapedAsTheLibraryEscapesThem)
{
    // The text with a zero byte is given its length, 4 + 1 + 4 = 9; without it the string would
    // end at "nulo".
    const std::string textos[] = {
        "", "simples", "aspas \" e barra \\", "barra / normal", "linha\nnova\ttab\r",
        std::string("nulo\0meio", 9), "\x01\x1f\x7f", "ção € 𝄞", "\xff\xfe inválido",
        "</script>",
    };
    for (const std::string& texto : textos) {
        Poco::JSON::Object body;
        // Each text is used as name and as value, since both have to be escaped; the empty one
        // goes under the name "k".
        body.set(texto.empty() ? std::string("k") : texto, texto);
        // The expected body is put together by the library's own functions, so the test follows
        // its escaping, invalid UTF-8 included, without spelling it out.
        std::ostringstream esperado;
        esperado << '{';
        Poco::JSON::Stringifier::formatString(texto.empty() ? std::string("k") : texto, esperado);
        esperado << ':';
        Poco::JSON::Stringifier::stringify(Poco::Dynamic::Var(texto), esperado, 0, -1);
        esperado << '}';
        EXPECT_EQ(ClienteWebServiceBase::jsonToStr(body), esperado.str());
    }
}

TEST(ClienteWebServiceBaseTest, ParsesAnswers)
{
    // An empty answer is not an error: it gives an empty value. A bare number or string is also
    // accepted as a whole answer.
    EXPECT_TRUE(ClienteWebServiceBase::parseStrToJson("").isEmpty());
    EXPECT_TRUE(ClienteWebServiceBase::parseStrToJson("[1,2]").type()
                == typeid(Poco::JSON::Array::Ptr));
    EXPECT_EQ(ClienteWebServiceBase::parseStrToJson("42").convert<int>(), 42);
    EXPECT_EQ(ClienteWebServiceBase::parseStrToJson(" \"texto\" ").convert<std::string>(), "texto");
    // Text left over after a complete value makes the answer invalid, rather than being dropped to
    // give 1.
    EXPECT_THROW(ClienteWebServiceBase::parseStrToJson("1,2"), ExcecaoRetornoInvalido);
    // The literal null is refused, unlike the empty answer above.
    EXPECT_THROW(ClienteWebServiceBase::parseStrToJson("null"), Qor::ExcecaoSistema);
    // Caught by hand because the message and the key are checked too, not only the type.
    try {
        ClienteWebServiceBase::parseStrToJson("<html><body>erro</body></html>");
        FAIL() << "no exception";
    } catch (const ExcecaoRetornoInvalido& e) {
        EXPECT_EQ(e.message(), "Retorno inválido");
        EXPECT_EQ(e.key(), "");
    }
}

TEST(ClienteWebServiceBaseTest, FactoryPicksTheClientByTheSystemProxyFlag)
{
    ConfiguracaoProxy sistema(true);
    // A host and a port are filled in as well, to show that the flag alone decides: the WinHttp
    // client is still chosen.
    sistema.host = "proxy.example";
    sistema.porta = 3128;
    auto winhttp = ClienteWebServiceBase::create(
        ConfiguracaoServico("https://127.0.0.1:1", ParametrosSSL(), sistema, 5));
    EXPECT_NE(dynamic_cast<WinHttpClienteWeb*>(winhttp.get()), nullptr);

    auto poco = ClienteWebServiceBase::create(
        ConfiguracaoServico("https://127.0.0.1:1", ParametrosSSL(), ConfiguracaoProxy(false), 5));
    EXPECT_NE(dynamic_cast<PocoClienteWeb*>(poco.get()), nullptr);
}

TEST(ClienteWebServiceBaseTest, LogsBodiesWithoutSecrets)
{
    // The name senhaAtual only contains a secret word and has a space before its colon, yet its
    // value must go. The pin holds an escaped quote: a search ending at the first quote would
    // leave the rest of it in the log.
    std::string texto = ClienteWebServiceBase::corpoParaLog(
        R"({"access_token":"eyJsecret","mensagem":"negado","senhaAtual" : "1234","pin":"9\"9"})");
    EXPECT_EQ(texto.find("eyJsecret"), std::string::npos) << texto;
    EXPECT_EQ(texto.find("1234"), std::string::npos) << texto;
    EXPECT_EQ(texto.find("9\\\"9"), std::string::npos) << texto;
    EXPECT_NE(texto.find("\"mensagem\":\"negado\""), std::string::npos) << texto;

    std::string longo(2000, 'x');
    // Only the first 512 characters are kept, followed by the size of the whole body.
    EXPECT_EQ(ClienteWebServiceBase::corpoParaLog(longo), std::string(512, 'x') + " (2000 bytes)");

    // Values of every kind under a secret name, names spelled with escapes, values cut short.
    const struct {
        const char* corpo;
        // What the log should hold before the size, which the loop adds.
        const char* esperado;
    } casos[] = {
        {R"({"pin": 1234,"a":1})", R"({"pin": "***","a":1})"},
        {R"({"otp":[1,"2",{"x":"]"}],"a":1})", R"({"otp":"***","a":1})"},
        {R"({"credencial":{"senha":"s","n":{"}":1}} ,"a":1})", R"({"credencial":"***" ,"a":1})"},
        {R"({"\u0073enha":"s3","a":"\u0073"})", R"({"\u0073enha":"***","a":"\u0073"})"},
        {R"({"a\"token":"s"})", R"({"a\"token":"***"})"},
        {R"({"token":"cut sh)", R"({"token":"***")"},
        {R"({"token":)", R"({"token":"***")"},
        {R"(["senha","valor"])", R"(["senha","valor"])"},
    };
    for (const auto& caso : casos) {
        const std::string corpo = caso.corpo;
        // The size is that of the body received, not of the text logged: {"token": becomes
        // {"token":"***" (9 bytes).
        EXPECT_EQ(ClienteWebServiceBase::corpoParaLog(corpo),
                  caso.esperado + (" (" + std::to_string(corpo.size()) + " bytes)"))
            << corpo;
    }
}

TEST(ClienteWebServiceBaseTest, LogsAHugeBodyOnASmallStack)
{
    // A service error whose text runs to megabytes, read on a host's thread with a small stack.
    const std::string corpo =
        R"({"codigoErro":"KMS-ERR222","descricao":")" + std::string(2 << 20, 'A') + "\"}";
    // Holds the body by reference and keeps the result, so both must outlive the thread; the text
    // is read only after join.
    struct Leitura : Poco::Runnable {
        const std::string& corpo;
        std::string texto;
        explicit Leitura(const std::string& c) : corpo(c) {}
        void run() override { texto = ClienteWebServiceBase::corpoParaLog(corpo); }
    } leitura(corpo);
    Poco::Thread thread;
    // Set before start, as it applies when the thread is created. With 64 KiB of stack, handling
    // that recurses for each character of a 2 MiB text would overflow.
    thread.setStackSize(64 * 1024);
    // A runnable the thread does not own: a function given to it would be counted half in
    // Poco's inline code and half in its library, which ThreadSanitizer cannot see into.
    thread.start(leitura);
    thread.join();
    EXPECT_EQ(leitura.texto.size(), 512 + std::string(" (2097202 bytes)").size());
    // Searching backwards from position 0 can match only at the start, so this is a "begins with"
    // check.
    EXPECT_EQ(leitura.texto.rfind(R"({"codigoErro":"KMS-ERR222","descricao":"AAAA)", 0), 0u);
}

// The request helpers over both transports: the same rules whichever client sends.
class HelpersOverTransport : public Qor::Test::WebFixture,
                             public ::testing::WithParamInterface<bool> {
protected:
    // A new client on each call, for the transport under test, with a time-out of 3 seconds.
    std::shared_ptr<ClienteWebServiceBase> cliente()
    {
        return ClienteWebServiceBase::create(config(server->url(), 3, GetParam()));
    }
};

TEST_P(HelpersOverTransport, BodyAndQueryRules)
{
    // "POST" and "post" are registered apart because the method reaches the server spelled as the
    // caller gave it.
    server->on("POST", "/eco", TestHttpsServer::Response{200, "{\"ok\":1}"});
    server->on("GET", "/eco", TestHttpsServer::Response{200, "{\"ok\":1}"});
    server->on("PUT", "/eco", TestHttpsServer::Response{200, ""});
    server->on("post", "/eco", TestHttpsServer::Response{200, ""});
    auto c = cliente();
    std::int32_t status = 0;
    const ClienteWebServiceBase::Cabecalhos nenhum;

    auto resposta = c->doRequestJson("/eco", Poco::JSON::Object(), nenhum, "POST",
                                     "application/json", &status, 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(resposta.extract<Poco::JSON::Object::Ptr>()->getValue<int>("ok"), 1);
    // An empty object still sends "{}" with POST, so the server gets a valid JSON body.
    EXPECT_EQ(server->lastRequest().body, "{}");
    EXPECT_EQ(server->lastRequest().header("Content-Type"), "application/json");

    // With these methods an empty object sends neither body nor Content-Type. The lower-case
    // "post" is among them: the rule for POST goes by the exact spelling.
    for (const char* metodo : {"GET", "PUT", "post"}) {
        c->doRequestJson("/eco", Poco::JSON::Object(), nenhum, metodo, "application/json",
                         &status, 0);
        EXPECT_EQ(server->lastRequest().method, metodo);
        EXPECT_EQ(server->lastRequest().body, "") << metodo;
        EXPECT_FALSE(server->lastRequest().hasHeader("Content-Type")) << metodo;
    }

    // Parameters go out sorted by name with their values encoded: b then a becomes ?a=1&b=x%20y.
    // Given none, the path gets no "?" at all.
    c->doRequestJson("/eco", Poco::JSON::Object(), {{"b", "x y"}, {"a", "1"}}, nenhum, "GET",
                     "application/json", &status, 0);
    EXPECT_EQ(server->lastRequest().target, "/eco?a=1&b=x%20y");
    c->doRequestJson("/eco", Poco::JSON::Object(), {}, nenhum, "GET", "application/json", &status, 0);
    EXPECT_EQ(server->lastRequest().target, "/eco");

    Poco::JSON::Object body;
    body.set("z", 1);
    body.set("a", "b");
    c->doRequestJson("/eco", body, nenhum, "POST", "application/json", &status, 0);
    EXPECT_EQ(server->lastRequest().body, R"({"a":"b","z":1})");

    // The text form sends the body exactly as given.
    c->doRequestJson("/eco", "a=1&b=2", "POST", "application/x-www-form-urlencoded", &status);
    EXPECT_EQ(server->lastRequest().body, "a=1&b=2");
    EXPECT_EQ(server->lastRequest().header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_P(HelpersOverTransport, WarnsAboutErrorStatusesOnly)
{
    // Longer than the 512 characters the log keeps, with the secret near the start, so that
    // cutting alone would not hide it.
    std::string corpo = "{\"refresh_token\":\"segredo\",\"m\":\"" + std::string(2000, 'e') + "\"}";
    server->on("GET", "/404", TestHttpsServer::Response{404, corpo});
    server->on("GET", "/399", TestHttpsServer::Response{399, ""});
    server->on("GET", "/total", TestHttpsServer::Response{200, "[]", "application/json",
                                                          {{"X-Total-Count", "1,250"}}});
    // Attached under the name of the log source before any request is sent; a warning logged under
    // another name would not be captured.
    Poco::AutoPtr<Qor::Test::LogCapture> log(
        new Qor::Test::LogCapture("Qor::KMS::Web::ClienteWebServiceBase::doRequestBinary"));
    auto c = cliente();
    std::int32_t status = 0;
    // 399 leaves no line in the log, while the 404 below leaves exactly one.
    c->doRequestBinary("/399", Poco::JSON::Object(), {}, "GET", "application/json", &status, 0);
    EXPECT_EQ(status, 399);
    EXPECT_TRUE(log->lines().empty());

    auto bytes =
        c->doRequestBinary("/404", Poco::JSON::Object(), {}, "GET", "application/json", &status, 0);
    EXPECT_EQ(status, 404);
    // The caller gets the body whole, secret included; hiding and cutting apply to the log only.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), corpo);
    auto linhas = log->lines();
    // Detached before the ASSERT, which may leave the test early with the capture still in place.
    log->detach();
    ASSERT_EQ(linhas.size(), 1u);
    EXPECT_EQ(linhas[0].rfind("[HTTP] Non-2xx response. path=/404 status=404 body=", 0), 0u);
    EXPECT_EQ(linhas[0].find("segredo"), std::string::npos);
    EXPECT_NE(linhas[0].find("(" + std::to_string(corpo.size()) + " bytes)"), std::string::npos);

    std::uint32_t total = 0;
    auto lista = c->doRequestWithTotalCount("/total", Poco::JSON::Object(), {}, "GET",
                                            "application/json", &status, &total, 0);
    // The comma in "1,250" is a thousands separator; reading that stopped there would give 1. The
    // list is empty, so the total can only come from the header.
    EXPECT_EQ(total, 1250u);
    EXPECT_EQ(lista.extract<Poco::JSON::Array::Ptr>()->size(), 0u);
}

TEST_P(HelpersOverTransport, EveryRequestEndsWithinItsTimeOut)
{
    // An answer that never comes, and one that comes a byte at a time without end: both end at
    // the configured time-out, not at a multiple of it, nor never.
    server->on("GET", "/mudo", TestHttpsServer::Response{200, "{}", "application/json", {}, 600000});
    // 5002 bytes at 200 ms each would take about 1000 seconds. A time-out counted anew at each
    // read would never expire, as a byte always comes in time.
    TestHttpsServer::Response gotejando{200, std::string(5000, ' ') + "{}"};
    gotejando.dripMs = 200;
    server->on("GET", "/gotejando", gotejando);
    auto c = ClienteWebServiceBase::create(config(server->url(), 2, GetParam()));
    for (const char* path : {"/mudo", "/gotejando"}) {
        const auto inicio = std::chrono::steady_clock::now();
        EXPECT_THROW(get(*c, path), ExcecaoTimeout) << path;
        const auto duracao = std::chrono::steady_clock::now() - inicio;
        // For a time-out of 2 seconds, the lower bound leaves 100 ms for clock differences, and
        // the upper one stays under 4 seconds, so waiting twice the time-out fails.
        EXPECT_GE(duracao, std::chrono::milliseconds(1900)) << path;
        EXPECT_LT(duracao, std::chrono::milliseconds(3500)) << path;
    }
}

// false runs the tests over the Poco client and true over the system one; the lambda puts that
// name in each test's name.
INSTANTIATE_TEST_SUITE_P(Transports, HelpersOverTransport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "System" : "Poco"; });

} // namespace
