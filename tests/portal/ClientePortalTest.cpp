/*
 * Exercises ClientePortal, which trades refresh tokens and passwords for access tokens and looks
 * up user names, against local servers. The fixture's tests put a canned answer on the token
 * endpoint, call renovaAccessToken and check the tokens, the request received or the exception's
 * type, message and key. Two helper classes swap the client's connection for one that refuses,
 * which shows the single retry on a new connection. The last test talks to a portal simulator
 * instead, with faults queued on the lookup's path and requests counted in its log.
 */
#include "KmsSim.h"
#include "Poll.h"
#include "WebFixture.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/Web/ClienteWebServiceBase.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/Portal/ClientePortal.h>
#include <Qor/Portal/Excecoes.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

using namespace Qor::Portal;
using Qor::Test::TestHttpsServer;

namespace {

// The client adds this path to the base URL by itself: answer() serves it, and the first renewal
// test compares the request's target with it.
const char* const kEndpoint = "/auth/realms/cloud/protocol/openid-connect/token";

class ClientePortalTest : public Qor::Test::WebFixture {
protected:
    // The CA file is needed as soon as the client is built: TransportErrorsPassUnchanged names a
    // missing one and the constructor throws.
    static ConfiguracaoServico config(const std::string& url)
    {
        Qor::KMS::Web::ParametrosSSL ssl;
        ssl.caminhoCA = tls().caCert;
        return ConfiguracaoServico(url, ssl, Qor::KMS::Web::ConfiguracaoProxy(false), 3);
    }

    // Sets the token endpoint's answer. Tests with tables call it before each row and count on the
    // new answer taking the place of the former one.
    void answer(int status, const std::string& body, const std::string& type = "application/json")
    {
        server->on("POST", kEndpoint, TestHttpsServer::Response{status, body, type});
    }
};

TEST(FormUrlEncodeTest, KeepsUnreservedCharacters)
{
    EXPECT_EQ(formUrlEncode("aZ09-._~"), "aZ09-._~");
    // A space becomes %20, not the "+" of HTML forms, and a real "+" becomes %2B, so the two stay
    // apart.
    EXPECT_EQ(formUrlEncode("a+b/c=d e"), "a%2Bb%2Fc%3Dd%20e");
    // The escapes are of UTF-8 bytes, not of letters: "ç" is C3 A7 and "ã" is C3 A3, so two
    // letters give four escapes, while "o" stays as it is.
    EXPECT_EQ(formUrlEncode("ção"), "%C3%A7%C3%A3o");
}

TEST_F(ClientePortalTest, RenewsTheAccessTokenWithTheRefreshGrant)
{
    answer(200, R"({"access_token":"novo","refresh_token":"r2","expires_in":300,"token_type":"Bearer"})");
    ClientePortal portal(config(server->url()), "app", "cliente-app");
    OAuthAutenticacao auth = portal.renovaAccessToken("r1+/=-._~");
    EXPECT_EQ(auth.accessToken, "novo");
    EXPECT_EQ(auth.refreshToken, "r2");
    EXPECT_EQ(auth.expiresIn, 300);

    auto r = server->lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kEndpoint);
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    // Compared as one string, so the order of the fields counts too. Of the token "r1+/=-._~" only
    // "+", "/" and "=" are escaped. The client_id is the constructor's third argument; the second,
    // "app", is not sent in the body.
    EXPECT_EQ(r.body, "grant_type=refresh_token&scope=offline_access&refresh_token=r1%2B%2F%3D-._~"
                      "&client_id=cliente-app");
}

// The refresh token's life is optional: one the client cannot read, or a negative one, is no life,
// and the tokens of the same answer (the portal has already rotated them) are kept.
TEST_F(ClientePortalTest, AnUnreadableRefreshLifeIsNoneAndTheTokensAreKept)
{
    // The limits are those of std::int32_t: 2147483647 is the largest that fits and 2147483648 is
    // one too many. 4294967296 is 2^32 and 18446744073709551616 is 2^64, too large for 64 bits as
    // well. "1800.0" is a whole number but written as a fraction, and is not read either.
    const struct {
        const char* vida; // the member's JSON text; nullptr: no member
        // The life expected in the result. Zero stands for none, so a caller cannot tell a life of
        // "0" from one that could not be read.
        std::int32_t lida;
    } cases[] = {
        {"1800", 1800},
        {"2147483647", 2147483647},
        {nullptr, 0},
        {"0", 0},
        {"null", 0},
        {"\"1800\"", 0},
        {"1.5", 0},
        {"1800.0", 0},
        {"2147483648", 0},
        {"4294967296", 0},
        {"18446744073709551616", 0},
        {"-1", 0},
        {"-4294967296", 0},
        {"true", 0},
        {"[1800]", 0},
        {"{\"s\":1800}", 0},
    };
    ClientePortal portal(config(server->url()), "app", "cliente-app");
    for (const auto& c : cases) {
        const std::string vida = c.vida ? c.vida : "(none)";
        // Left without its closing brace, so that the row's member can still be added: "1800" ends
        // as ,"refresh_expires_in":1800} and a row with nullptr just gets the brace.
        std::string body = R"({"access_token":"novo","refresh_token":"r2","expires_in":300)";
        if (c.vida)
            body += std::string(R"(,"refresh_expires_in":)") + c.vida;
        answer(200, body + "}");
        // Caught row by row, so that a value that makes the client throw is reported by name and
        // the rows after it still run.
        try {
            const OAuthAutenticacao auth = portal.renovaAccessToken("r1");
            EXPECT_EQ(auth.accessToken, "novo") << vida;
            EXPECT_EQ(auth.refreshToken, "r2") << vida;
            EXPECT_EQ(auth.expiresIn, 300) << vida;
            EXPECT_EQ(auth.refreshExpiresIn, c.lida) << vida;
        } catch (const std::exception& e) {
            ADD_FAILURE() << vida << ": " << e.what();
        }
    }
}

// Each row pairs an answer of the token endpoint with the exception it must become. The
// description chooses the type only when it matches to the letter: "Stale token" gives
// ExcecaoTokenObsoleto, "stale token" the general ExcecaoAutenticacaoPortal. An error member
// counts even under a status of success, as the row with 201 shows, and unauthorized_client
// without a description falls back to the default ExcecaoPortal.
TEST_F(ClientePortalTest, OAuthErrorsRowByRow)
{
    using Check = std::function<bool(const Qor::Exception&)>;
    // The argument is a null pointer that only carries the type and is never followed.
    auto is = [](auto* tipo) {
        using T = std::remove_pointer_t<decltype(tipo)>;
        // Compares the exact dynamic type. A catch clause would also take a derived class, and so
        // could not tell a general portal error from a special one.
        return Check([](const Qor::Exception& e) { return typeid(e) == typeid(T); });
    };
    const struct {
        int status;
        const char* body;
        Check tipo;
        // With nullptr here the message has only to be non-empty and the key is not looked at; an
        // empty key in the other rows is checked as empty.
        const char* message;
        const char* key;
    } cases[] = {
        {400, R"({"error":"invalid_grant","error_description":"Too many attempts"})",
         is((ExcecaoPortalTooManyAttempts*)nullptr), "Muitas tentativas de login inválidas", ""},
        {400, R"({"error":"invalid_grant","error_description":"Stale token"})",
         is((ExcecaoTokenObsoleto*)nullptr), "Token Obsoleto", ""},
        {401, R"({"error":"invalid_grant","error_description":"Usuário ou senha incorretos"})",
         is((ExcecaoPortalUsuarioInexistente*)nullptr), "Usuário inexistente.",
         "erro.autenticacao.usuario.inexistente"},
        {401, R"({"error":"invalid_grant","error_description":"Invalid user credentials"})",
         is((ExcecaoPortalSenhaIncorreta*)nullptr), "Senha inválida.",
         "erro.autenticacao.senha.incorreta"},
        {400,
         R"({"error":"invalid_grant","error_description":"Maximum allowed refresh token reuse exceeded"})",
         is((ExcecaoRefreshTokenReuseExceeded*)nullptr),
         "Maximum allowed refresh token reuse exceeded", ""},
        {400, R"({"error":"invalid_grant","error_description":"Session not active"})",
         is((ExcecaoAutenticacaoPortal*)nullptr), "Erro de autenticação", ""},
        {400, R"({"error":"invalid_grant","error_description":"stale token"})",
         is((ExcecaoAutenticacaoPortal*)nullptr), "Erro de autenticação", ""},
        {401, R"({"error":"unauthorized_client","error_description":"x"})",
         is((ExcecaoTokenAplicacaoNaoAutorizado*)nullptr), "client_id inválido",
         "erro.portal.naoautorizado"},
        {401, R"({"error":"unauthorized_client"})", is((ExcecaoPortal*)nullptr),
         "Exceção Padrão do Portal.", "kms.erro.cliente.portal"},
        {400, R"({"error":"invalid_request","error_description":"Missing parameter"})",
         is((ExcecaoPortal*)nullptr), "Missing parameter", "invalid_request"},
        {400, R"({"error":null,"error_description":"d"})", is((ExcecaoPortal*)nullptr),
         "Exceção Padrão do Portal.", "kms.erro.cliente.portal"},
        {201, R"({"error":"invalid_grant","error_description":"Stale token"})",
         is((ExcecaoTokenObsoleto*)nullptr), "Token Obsoleto", ""},
        // Answers the JSON library cannot read end as a system error.
        {200, R"({"access_token":"a","refresh_token":"r"})", is((Qor::ExcecaoSistema*)nullptr),
         nullptr, nullptr},
        {400, "", is((Qor::ExcecaoSistema*)nullptr), nullptr, nullptr},
        {200, "[]", is((Qor::ExcecaoSistema*)nullptr), nullptr, nullptr},
        // Members of another type are not converted.
        {200, R"({"access_token":7,"refresh_token":"r","expires_in":60})",
         is((Qor::ExcecaoSistema*)nullptr), nullptr, nullptr},
        {200, R"({"access_token":"a","refresh_token":"r","expires_in":"60"})",
         is((Qor::ExcecaoSistema*)nullptr), nullptr, nullptr},
        {200, R"({"access_token":"a","refresh_token":"r","expires_in":1.5})",
         is((Qor::ExcecaoSistema*)nullptr), nullptr, nullptr},
        {200, R"({"access_token":"a","refresh_token":"r","expires_in":4294967296})",
         is((Qor::ExcecaoSistema*)nullptr), nullptr, nullptr},
        {400, R"({"error":5,"error_description":"d"})", is((Qor::ExcecaoSistema*)nullptr),
         nullptr, nullptr},
    };
    ClientePortal portal(config(server->url()), "app", "cliente-app");
    for (const auto& c : cases) {
        answer(c.status, c.body);
        try {
            portal.renovaAccessToken("r");
            ADD_FAILURE() << c.body << ": no exception";
        } catch (const Qor::Exception& e) {
            EXPECT_TRUE(c.tipo(e)) << c.body << ": " << e.className();
            if (c.message) {
                EXPECT_EQ(e.message(), c.message) << c.body;
                EXPECT_EQ(e.key(), c.key) << c.body;
            } else {
                EXPECT_FALSE(e.message().empty()) << c.body;
            }
        }
    }
}

TEST_F(ClientePortalTest, TransportErrorsPassUnchanged)
{
    // The status is 200, yet the HTML content type alone has the answer refused.
    answer(200, "<html></html>", "text/html");
    ClientePortal html(config(server->url()), "app", "c");
    try {
        html.renovaAccessToken("r");
        FAIL() << "accepted";
    } catch (const Qor::ExcecaoCliente& e) {
        // The catch also takes classes derived from ExcecaoCliente; the name shows that it is this
        // very class.
        EXPECT_STREQ(e.className(), "Qor::ExcecaoCliente");
    }

    // A free loopback port, where no server is expected to listen, so that the connection itself
    // fails.
    ClientePortal fora(config("https://127.0.0.1:" + std::to_string(Qor::Test::freeLoopbackPort())),
                       "app", "c");
    EXPECT_THROW(fora.renovaAccessToken("r"), Qor::KMS::Web::ExcecaoConexao);

    // A connection that cannot even be built (its CA file is missing) is a system error.
    auto semCa = config(server->url());
    semCa.parametrosSSL.caminhoCA = Qor::Test::TestEnvironment::current().tmp() + "/nada.pem";
    // Thrown by the constructor: the connection is built there, not at the first call.
    EXPECT_THROW(ClientePortal(semCa, "app", "c"), Qor::ExcecaoSistema);

    // Text that is not JSON at all ends as ExcecaoRetornoInvalido, unlike JSON of the wrong shape,
    // such as "[]", which is an ExcecaoSistema in the table above.
    answer(200, "isto não é json", "application/json");
    ClientePortal lixo(config(server->url()), "app", "c");
    EXPECT_THROW(lixo.renovaAccessToken("r"), Qor::KMS::Web::ExcecaoRetornoInvalido);
}

// No token answer leads to ExcecaoPortalChamadaNaoAutorizada (it belongs to portal calls made
// elsewhere), so a web client that refuses as that portal API would stands in for the first
// connection; the restart builds a real one to the test server.
class RecusaNaoAutorizada : public Qor::KMS::Web::ClienteWebServiceBase {
public:
    explicit RecusaNaoAutorizada(const Qor::KMS::Web::ConfiguracaoServico& c)
        : ClienteWebServiceBase(c)
    {
    }
    std::string doRequest(const std::string&, const std::string&, const std::string&,
                          const Cabecalhos&, const std::string&, const std::string&, std::int32_t*,
                          std::uint32_t*, std::int32_t) override
    {
        // Counted before the throw, so that a refused call is still seen by the test.
        ++chamadas;
        throw ExcecaoPortalChamadaNaoAutorizada("Chamada não autorizada.",
                                                "erro.api.autorizacao.naoautorizado");
    }
    std::vector<unsigned char> download(const std::string&) override { return {}; }
    int chamadas = 0;
};

class PortalComConexaoRecusada : public ClientePortal {
public:
    PortalComConexaoRecusada(const ConfiguracaoServico& c) : ClientePortal(c, "app", "c")
    {
        // The base constructor has already made a real connection. This one gets the refusing
        // client before trocaConexao puts it in use, so the first call is sure to be refused.
        auto conexao = std::make_shared<restImpl>(c);
        recusa = std::make_shared<RecusaNaoAutorizada>(c);
        conexao->cliente = recusa;
        trocaConexao(conexao);
    }
    // Shared with the connection, so that its count can still be read after the restart has
    // replaced that connection.
    std::shared_ptr<RecusaNaoAutorizada> recusa;
};

TEST_F(ClientePortalTest, AnUnauthorisedCallIsTriedOnceMoreOnANewConnection)
{
    const struct {
        int status;
        const char* body;
        bool renova; // else the second attempt's refusal reaches the caller
    } cases[] = {
        {200, R"({"access_token":"a2","refresh_token":"r2","expires_in":60})", true},
        {400, R"({"error":"invalid_grant","error_description":"Stale token"})", false},
    };
    for (const auto& c : cases) {
        answer(c.status, c.body);
        // Without this the second row would also count the request of the first and find two.
        server->clearRequests();
        // Made anew for each row: after its restart the former portal holds a real connection, and
        // its first call would no longer be refused.
        PortalComConexaoRecusada portal(config(server->url()));
        if (c.renova) {
            EXPECT_EQ(portal.renovaAccessToken("r").accessToken, "a2");
        } else {
            // The refusal seen here is the second attempt's, translated as in any renewal; the
            // first one's does not reach the caller.
            EXPECT_THROW(portal.renovaAccessToken("r"), ExcecaoTokenObsoleto);
        }
        EXPECT_EQ(portal.recusa->chamadas, 1) << c.body;
        // One refused call and one request at the server make two attempts; a third, even after a
        // failed second, would show here.
        EXPECT_EQ(server->requests().size(), 1u) << c.body;
    }
}

TEST_F(ClientePortalTest, RestartsWhileOtherThreadsRenew)
{
    // A restart replaces the connection under calls that are still using the old one: they
    // finish on it, and nobody ever sees a destroyed client.
    answer(200, R"({"access_token":"a","refresh_token":"r","expires_in":60})");
    ClientePortal portal(config(server->url()), "app", "c");
    // Atomic because three threads add to it; the main thread checks it once all have ended.
    std::atomic<int> falhas{0};
    std::atomic<bool> fim{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                try {
                    if (portal.renovaAccessToken("r").accessToken != "a")
                        ++falhas;
                } catch (...) {
                    // An exception that left the thread's function would end the whole process
                    // through std::terminate, so it is counted instead.
                    ++falhas;
                }
            }
        });
    }
    // Up to 15 restarts run against 45 renewals, 3 threads of 15 each.
    std::thread reinicio([&] {
        for (int i = 0; i < 15 && !fim; ++i)
            portal.reiniciaConexao();
    });
    for (auto& t : threads)
        t.join();
    // Set once the renewals are over, since further restarts would have no call to disturb.
    fim = true;
    // The thread uses portal and fim by reference, so it has to end before they go out of scope.
    reinicio.join();
    EXPECT_EQ(falhas.load(), 0);
}

} // namespace

// The user lookup and the password grant against the local portal; answers the portal does
// not make by itself are queued as faults of the lookup's path.
TEST(ClientePortalSimTest, UserLookupAndPasswordGrant)
{
    // The first account's password holds characters that have a meaning of their own in a form
    // body. The second has no password and is reached by its fixed token alone.
    Qor::Test::KmsSim sim(R"({"accounts": [
        {"username": "ana", "password": "a b&=+é~", "accessToken": "tok-ana", "compartments": []},
        {"username": "par", "accessToken": "tok-par", "emailCompartilhado": true, "compartments": []}]})");
    Qor::KMS::Web::ParametrosSSL ssl;
    ssl.caminhoCA = sim.caFile();
    ClientePortal portal(ConfiguracaoServico(sim.url(), ssl, Qor::KMS::Web::ConfiguracaoProxy(false), 10),
                         "app", "keyhub");

    // Spaces, "&", "=", "+" and non-ASCII letters reach the portal intact, percent-encoded.
    const OAuthAutenticacao login = portal.autorizarUsuarioESenhaOAuth("ana", "a b&=+é~");
    EXPECT_FALSE(login.accessToken.empty());
    // Proves the token by using it: the lookup has to lead back to the user who logged in.
    EXPECT_EQ(portal.recuperaUserName(login.accessToken), "ana");

    const std::string caminho = "/home/rest/ws/api/usuario/porsessao";
    // Has the next `vezes` lookups answered with `corpo`, put in as raw JSON. The status stays
    // 200, so whatever the client refuses, it refuses because of the body.
    const auto falha = [&](const std::string& corpo, int vezes) {
        sim.injectFault(R"({"path": ")" + caminho + R"(", "status": 200, "count": )" + std::to_string(vezes)
                        + R"(, "body": )" + corpo + "}");
    };
    // Reads the whole log again at each call. The space after the path keeps longer paths that
    // begin alike out of the count.
    const auto pedidos = [&] {
        std::ifstream log(sim.logFile());
        int n = 0;
        for (std::string linha; std::getline(log, linha);)
            n += linha.find("GET " + caminho + " ") != std::string::npos;
        return n;
    };
    // In each row prepara queues the faults and verifica makes the call that meets them. The
    // shared e-mail needs no fault, as the simulator gives that answer by itself for the second
    // account.
    const struct {
        const char* nome;
        std::function<void()> prepara;
        std::function<void()> verifica;
    } casos[] = {
        {"shared e-mail", [] {},
         [&] {
             try {
                 portal.recuperaUserName("tok-par");
                 FAIL() << "accepted";
             } catch (const ExcecaoPortalEmailCompartilhado& e) {
                 EXPECT_EQ(e.message(), "O e-mail deste usuário é compartilhado por outra conta");
             }
         }},
        {"unknown key", [&] { falha(R"({"ok": false, "chaveRetorno": "erro.outro", "mensagemRetorno": "texto"})", 1); },
         [&] {
             try {
                 portal.recuperaUserName("tok-ana");
                 FAIL() << "accepted";
             } catch (const ExcecaoPortal& e) {
                 // A key with no exception of its own gives plain ExcecaoPortal, which keeps the
                 // key and the message of the answer.
                 EXPECT_STREQ(e.className(), "Qor::Portal::ExcecaoPortal");
                 EXPECT_EQ(e.key(), "erro.outro");
                 EXPECT_EQ(e.message(), "texto");
             }
         }},
        {"no entity", [&] { falha(R"({"ok": true, "entidades": []})", 1); },
         [&] { EXPECT_THROW(portal.recuperaUserName("tok-ana"), Qor::ExcecaoSistema); }},
        {"no ok member", [&] { falha("{}", 1); },
         [&] { EXPECT_THROW(portal.recuperaUserName("tok-ana"), Qor::ExcecaoSistema); }},
        {"unauthorised twice: one new connection, two requests", [&] {
             // Queued twice, once for each attempt: with a single fault the second would get the
             // simulator's own answer and the lookup would succeed.
             falha(R"({"ok": false, "chaveRetorno": "erro.api.autorizacao.naoautorizado", "mensagemRetorno": "não"})", 2);
         },
         [&] {
             // The log already holds the lookups of the earlier rows, so only the difference
             // counts.
             const int antes = pedidos();
             EXPECT_THROW(portal.recuperaUserName("tok-ana"), ExcecaoPortalChamadaNaoAutorizada);
             // Gives the log time to show both requests. The poll also stops at more than two,
             // which the equality after it then reports.
             EXPECT_TRUE(Qor::Test::pollUntil([&] { return pedidos() - antes >= 2; }));
             EXPECT_EQ(pedidos() - antes, 2);
         }},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Drops any fault an earlier row left unspent, so that it cannot answer this row's call.
        sim.clearFaults();
        caso.prepara();
        caso.verifica();
    }
    // The lookup works again once the faults are spent.
    EXPECT_EQ(portal.recuperaUserName("tok-ana"), "ana");
}
