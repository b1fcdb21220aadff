/*
 * Exercises the signing calls of the KMS client against a simulated service: signing with a
 * credential, pre-authorisation tokens, phone approval by long poll, QR codes, notifications and
 * device audit. Tests call the client through the service object or directly on its REST
 * implementation, and steer the simulator by approving requests, changing settings or injecting
 * faults. An injected fault replaces the answer to one request on its path, so it is set just
 * before the call it is meant for. Tests that change the simulator's settings put them back,
 * because the simulator does not belong to a single test object.
 */
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/API/Credenciais/OTP.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/Credenciais/Semantica.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/restImplV1.h>
#include <Qor/KMS/Web/Excecoes.h>

#include "KmsSimClient.h"
#include "LogCapture.h"
#include "Poll.h"
#include "TestEnvironment.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace API = Qor::KMS::API;
namespace Cred = Qor::KMS::API::Credenciais;
using Rest = API::KMSService::impl::restImplV1;
using Hash = API::ContextoDeAssinatura::Hash;
using Tipo = Cred::Credencial::Tipo;
using namespace std::chrono_literals;

namespace {

// One account with a compartment of each credential kind, one key in each.
const char* const semente = R"({
  "settings": {"maxPollSeconds": 2},
  "accounts": [{
    "username": "ana", "accessToken": "tok-ana",
    "compartments": [
      {"uuid": "c-pin", "identificador": "Pessoal", "hsm": "HSM-SIM-01", "tipo": "PIN",
       "pin": "1234", "keys": [{"uuid": "k-pin", "identificador": "pessoal"}]},
      {"uuid": "c-otp", "identificador": "Celular", "hsm": "HSM-SIM-01", "tipo": "OTP",
       "otp": "123456", "keys": [{"uuid": "k-otp", "identificador": "celular"}]},
      {"uuid": "c-psc", "identificador": "Empresa", "hsm": "HSM-SIM-01", "tipo": "PSC",
       "pin": "4321", "otp": "654321", "keys": [{"uuid": "k-psc", "identificador": "psc"}]}]}]})";

// Gives the raw 32-byte digest, not hex. The same bytes go into the signing context and, in the
// certificate test, into the file that openssl checks.
std::vector<unsigned char> sha256(const std::string& texto)
{
    std::vector<unsigned char> h(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(texto.data()), texto.size(), h.data());
    return h;
}

// Builds a context for one key with one SHA-256 entry per text, in the order given; the signatures
// are later matched to the texts by that order. An empty list gives a context that names the key
// and carries no hash, which is what the pre-authorisation terms use.
API::ContextoDeAssinatura contexto(const std::string& chave, std::initializer_list<std::string> textos)
{
    // The identifier is derived from the key, so "k-pin" gives "id-k-pin".
    API::ContextoDeAssinatura c("id-" + chave, chave, true);
    for (const std::string& t : textos)
        c.getHashes().emplace_back(sha256(t), Hash::SHA256);
    return c;
}

// Binary mode matters because digests and signatures hold arbitrary bytes, which text mode may
// translate on some platforms. The stream is a temporary, so it is flushed and closed when the
// statement ends and openssl can read the file straight away.
void grava(const std::string& arquivo, const std::vector<unsigned char>& bytes)
{
    std::ofstream(arquivo, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Supplies each test with a new client and with constants that mirror the seed JSON. The uuids,
// credential kinds and access token here must match the seed, or the simulator will not find the
// account's compartments. The simulator itself is reached through a static member and so outlives
// each test object.
class RestImplV1AssinaturaTest : public Qor::Test::KmsSimSuite<semente> {
protected:
    void SetUp() override
    {
        // A fault that an earlier test set but did not use up would otherwise answer a request of
        // this one.
        sim->clearFaults();
        // The service object is built on this same client, so calls made through either of them in
        // a test share one implementation object and its state.
        rest = novoRest(10);
        servico = std::make_unique<API::KMSService>(rest);
    }

    // Separate from SetUp so that a test can build a second client with a shorter time-out, as the
    // slow-service test does.
    static std::shared_ptr<Rest> novoRest(int timeout)
    {
        return Qor::Test::kmsSimRest(*sim, "Certificados_AppDesktop_teste", timeout);
    }

    // The service's count of live pre-authorisations of a compartment.
    static int preAutorizacoes(const std::string& compartimento)
    {
        // Asks the simulator's own control path and not the client under test, so the count is
        // independent of what the client believes.
        const auto r = sim->request("GET", "/_sim/compartments/" + compartimento);
        return Poco::JSON::Parser().parse(r.body).extract<Poco::JSON::Object::Ptr>()->getValue<int>(
            "preAuthorizations");
    }

    const API::AutenticacaoQOrCloud ana{"tok-ana", "", 3600};
    // An aggregate of positional fields: uuid, display name, HSM and kind repeat the seed entry.
    // The credential is not part of it; each call passes its own.
    const API::Compartimento pin{"c-pin", "Pessoal", "HSM-SIM-01", "", "", "", "", Tipo::PIN, {}};
    const API::Compartimento otp{"c-otp", "Celular", "HSM-SIM-01", "", "", "", "", Tipo::OTP, {}};
    const API::Compartimento psc{"c-psc", "Empresa", "HSM-SIM-01", "", "", "", "", Tipo::PSC, {}};
    const API::TermoDeAutorizacao termo{"teste", "assinatura de teste"};
    std::shared_ptr<Rest> rest;
    std::unique_ptr<API::KMSService> servico;
};

} // namespace

// Checks the signatures with the openssl command line and the key's certificate, so the proof does
// not depend on the client's own code. Each hash and its signature are written to numbered files
// and verified as a pair, then a crossed pair must fail.
TEST_F(RestImplV1AssinaturaTest, PinSignaturesVerifyAgainstTheKeyCertificate)
{
    const auto ctx = contexto("k-pin", {"primeiro documento", "segundo documento"});
    const auto assinaturas = servico->assinar(pin, Cred::PIN("1234"), ctx, termo, ana);
    ASSERT_EQ(assinaturas.size(), 2u);

    const std::string pasta = Qor::Test::TestEnvironment::current().tmp();
    // Walks the hashes in step with the signatures; the size assertion above keeps this iterator
    // from running past the end.
    auto hash = ctx.getHashes().begin();
    int n = 0;
    for (const auto& assinatura : assinaturas) {
        const std::string base = pasta + "/assinatura-" + std::to_string(n++);
        grava(base + ".hash", hash->getValor());
        grava(base + ".sig", assinatura);
        // With the digest option, pkeyutl takes the input file as an already computed SHA-256
        // value, so the file must hold the raw digest and not the document. The exit status is 0
        // only when the signature verifies.
        const std::string comando = "openssl pkeyutl -verify -certin -inkey '" + sim->pkiDir()
                                    + "/keys/k-pin.crt' -pkeyopt digest:sha256 -in '" + base
                                    + ".hash' -sigfile '" + base + ".sig' >/dev/null 2>&1";
        EXPECT_EQ(std::system(comando.c_str()), 0) << comando;
        ++hash;
    }
    // The second hash's signature must not verify the first: the order is the request's.
    const std::string cruzado = "openssl pkeyutl -verify -certin -inkey '" + sim->pkiDir()
                                + "/keys/k-pin.crt' -pkeyopt digest:sha256 -in '" + pasta
                                + "/assinatura-0.hash' -sigfile '" + pasta
                                + "/assinatura-1.sig' >/dev/null 2>&1";
    EXPECT_NE(std::system(cruzado.c_str()), 0);

    // A PSC compartment's composite credential goes to the PSC base.
    EXPECT_EQ(servico->assinar(psc, Cred::CredencialPSC(Cred::PIN("4321"), Cred::OTP("654321")),
                               contexto("k-psc", {"x"}), termo, ana)
                  .size(),
              1u);
}

// Follows tokens through their whole life: issue, use, refusal for another key, single revocation
// and bulk revocation. The order counts, since the token issued first must sign before it is
// revoked, and the bulk removal needs live tokens to act on.
TEST_F(RestImplV1AssinaturaTest, PreAuthorisationIssueSignRevoke)
{
    // The context has no hashes: the term only says which key the token may sign with, and the
    // hashes come later with each use.
    const API::TermoDePreAutorizacao chave("app-teste", "lote", 5, 3600, contexto("k-pin", {}));
    const auto token = servico->preAutorizarAssinatura(pin, Cred::PIN("1234"), chave, ana);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->getAplicacao(), "app-teste");
    EXPECT_FALSE(token->getUuid().empty());
    EXPECT_EQ(token->getTipo(), Tipo::TOKEN_ASSINATURA);

    EXPECT_EQ(servico->assinarPreAutorizado(pin, *token, contexto("k-pin", {"a", "b"}), termo, ana).size(), 2u);
    // The token is for k-pin alone.
    EXPECT_THROW(servico->assinarPreAutorizado(otp, *token, contexto("k-otp", {"a"}), termo, ana),
                 Qor::ExcecaoApi);

    // A compartment-wide token (validity given as text) signs any of its keys.
    API::TermoDePreAutorizacao inteiro("app-teste", "compartimento", 2, 0);
    // The numeric validity passed to the constructor is 0, so the 7200 given as text is the only
    // validity this term states.
    inteiro.setExpiracaoTexto("7200");
    const auto geral = servico->preAutorizarAssinaturaCompartimento(otp, Cred::OTP("123456"), inteiro, ana);
    ASSERT_TRUE(geral);
    EXPECT_EQ(servico->assinarPreAutorizado(otp, *geral, contexto("k-otp", {"c"}), termo, ana).size(), 1u);

    const auto pscToken = servico->preAutorizarAssinatura(
        psc, Cred::CredencialPSC(Cred::PIN("4321"), Cred::OTP("654321")),
        API::TermoDePreAutorizacao("app", "psc", 1, 60, contexto("k-psc", {})), ana);
    ASSERT_TRUE(pscToken);
    EXPECT_EQ(servico->assinarPreAutorizado(psc, *pscToken, contexto("k-psc", {"d"}), termo, ana).size(), 1u);

    // Revoke one: it no longer signs, and a second revocation finds nothing.
    servico->removerTokenPreAutorizacao(pin, *token, ana);
    // The same token signed two hashes earlier in this test, so the refusal here comes from the
    // revocation and not from a token that never worked.
    EXPECT_THROW(servico->assinarPreAutorizado(pin, *token, contexto("k-pin", {"a"}), termo, ana),
                 API::ExcecaoTokenPreAutorizacao);
    EXPECT_THROW(servico->removerTokenPreAutorizacao(pin, *token, ana),
                 API::ExcecaoTokenPreAutorizacaoInexistente);
    // The second argument is the uuid, left empty here. Revocation identifies a token by its uuid,
    // so a value alone is not enough and has an exception class of its own.
    EXPECT_THROW(servico->removerTokenPreAutorizacao(pin, Cred::TokenAssinatura("t", "", "a"), ana),
                 API::ExcecaoTokenAssinaturaSemUuid);

    // Revoke all of a compartment.
    ASSERT_TRUE(servico->preAutorizarAssinatura(pin, Cred::PIN("1234"), chave, ana));
    ASSERT_TRUE(servico->preAutorizarAssinatura(pin, Cred::PIN("1234"), chave, ana));
    // A lower bound, so that other tokens still live in the compartment do not break the test. The
    // check after the bulk removal is exact, because none may remain.
    EXPECT_GE(preAutorizacoes("c-pin"), 2);
    servico->removerTodosTokensPreAutorizacao(pin, Cred::PIN("1234"), ana);
    EXPECT_EQ(preAutorizacoes("c-pin"), 0);
}

// Covers the two-step flow for signatures and then for pre-authorisations: prepare returns an
// identifier, polls return empty while nobody has decided, and a decision on the phone or an OTP
// completes it.
TEST_F(RestImplV1AssinaturaTest, PhoneApprovalLongPolls)
{
    // A waiting signature answers "not yet" until the phone approves, then the signatures.
    const auto ctx = contexto("k-otp", {"um", "dois"});
    const std::string uuid = servico->prepararAssinaturaOtp(ctx, termo, ana);
    ASSERT_FALSE(uuid.empty());
    const auto inicio = std::chrono::steady_clock::now();
    EXPECT_TRUE(servico->obterAssinatura(uuid, 1, ana).empty());
    // The poll was asked to wait 1 s. The bound is 900 ms to leave some slack for timing, while
    // still showing that the call waited and did not return at once.
    EXPECT_GE(std::chrono::steady_clock::now() - inicio, 900ms);
    sim->decide(uuid, true);
    API::KMSService::Assinaturas assinaturas;
    // One poll may come back empty even after approval, so up to five polls of 1 s each are
    // allowed before the size check decides.
    for (int i = 0; i < 5 && assinaturas.empty(); ++i)
        assinaturas = servico->obterAssinatura(uuid, 1, ana);
    EXPECT_EQ(assinaturas.size(), 2u);

    // Refused on the phone.
    const std::string recusada = servico->prepararAssinaturaOtp(ctx, termo, ana);
    // A refusal is an exception, not an empty list, so a caller that loops while the result is
    // empty does not wait for ever on a refused request.
    sim->decide(recusada, false);
    EXPECT_THROW(servico->obterAssinatura(recusada, 1, ana), API::ExcecaoSemAutorizacao);

    // Completed with the OTP instead of the phone; a PIN cannot complete it and sends nothing.
    const std::string preparada = servico->prepararAssinaturaOtp(ctx, termo, ana);
    EXPECT_THROW(rest->assinarPreparada(otp, Cred::PIN("1234"), preparada, ana),
                 API::ExcecaoCredencialNaoSuportada);
    // Uses the same prepared identifier as the refused PIN attempt, so it also shows that the
    // attempt left the preparation usable. Two signatures come back because the prepared context
    // held two hashes.
    EXPECT_EQ(rest->assinarPreparada(otp, Cred::OTP("123456"), preparada, ana).size(), 2u);

    // The same for a pre-authorisation: poll, approve, poll again for the token.
    const API::TermoDePreAutorizacao t("app-celular", "celular", 3, 600, contexto("k-otp", {}));
    const auto preparo = servico->prepararPreAutorizacao(otp, t, ana);
    EXPECT_FALSE(preparo.getSeed().empty());
    // An undecided pre-authorisation is a null pointer, the counterpart of the empty list for
    // signatures.
    EXPECT_FALSE(servico->obterPreAutorizacao(preparo, 1, ana));
    sim->decide(preparo.getUuid(), true);
    std::shared_ptr<Cred::TokenAssinatura> token;
    for (int i = 0; i < 5 && !token; ++i)
        token = servico->obterPreAutorizacao(preparo, 1, ana);
    ASSERT_TRUE(token);
    // A token obtained by polling has no application name, although the term gave "app-celular".
    // The token returned directly by preAutorizarAssinatura does carry the name.
    EXPECT_TRUE(token->getAplicacao().empty());
    EXPECT_EQ(servico->assinarPreAutorizado(otp, *token, contexto("k-otp", {"x"}), termo, ana).size(), 1u);

    const auto outro = servico->prepararPreAutorizacao(otp, t, ana);
    EXPECT_THROW(rest->autorizarPreAutorizacaoPreparada(otp, outro, Cred::PIN("1"), ana),
                 API::ExcecaoCredencialNaoSuportada);
    rest->autorizarPreAutorizacaoPreparada(otp, outro, Cred::OTP("123456"), ana);
    // A wait of 0 is enough here, since the OTP has already authorised the request and the token
    // must be ready at the first poll.
    EXPECT_TRUE(servico->obterPreAutorizacao(outro, 0, ana));
}

TEST_F(RestImplV1AssinaturaTest, QrCodesArriveAsTheServiceSentThem)
{
    const auto png = servico->obtemQrCodeAssinar(otp, contexto("k-otp", {"qr"}), termo, ana);
    // The fatal check comes first because the next line reads eight bytes from the start of the
    // image.
    ASSERT_GT(png.size(), 8u);
    // These eight bytes are the standard PNG signature. It holds a non-ASCII byte and a CR LF
    // pair, so a text conversion on the way would damage it.
    EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");
    const API::TermoDePreAutorizacao t("app", "qr", 1, 60, contexto("k-otp", {}));
    const auto png2 = servico->obtemQrCodePreAutorizar(otp, t, ana);
    ASSERT_GT(png2.size(), 8u);
    EXPECT_EQ(std::string(png2.begin(), png2.begin() + 8), "\x89PNG\r\n\x1a\n");

    // Bytes that are not text, zero bytes included, pass unchanged.
    sim->injectFault(R"({"path": "/kms/rest/v1/chaves/k-otp/assinaturas", "status": 200,
        "contentType": "image/png", "body": "\u0089PNG"})");
    const auto falsa = servico->obtemQrCodeAssinar(otp, contexto("k-otp", {"qr"}), termo, ana);
    EXPECT_EQ(std::string(falsa.begin(), falsa.end()), "\xc2\x89PNG");
}

// The context has two hashes, so an acceptable answer has two entries whose first value decodes as
// Base64. A missing entry or a bad character fails the whole call, and no partial list is
// returned.
TEST_F(RestImplV1AssinaturaTest, AnswersThatDoNotCoverEveryHashAreErrors)
{
    const auto ctx = contexto("k-pin", {"a", "b"});
    struct Caso {
        const char* nome;
        const char* corpo;
    } casos[] = {
        {"uma assinatura para dois hashes", R"({"assinaturas": [{"valores": ["AAEC"]}]})"},
        {"nenhuma assinatura", R"({"assinaturas": []})"},
        {"assinatura fora de Base64",
         R"({"assinaturas": [{"valores": ["AAEC"]}, {"valores": ["AA*C"]}]})"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // The case body is already JSON text and is pasted in as the value of "body", so it must
        // be a complete object; the final brace closes the fault itself.
        sim->injectFault(std::string(R"({"path": "/kms/rest/v1/chaves/k-pin/assinaturas", "status": 200, "body": )")
                         + caso.corpo + "}");
        EXPECT_THROW(servico->assinar(pin, Cred::PIN("1234"), ctx, termo, ana),
                     API::ExcecaoErroAoRealizarAssinatura);
    }
    // Extra members and further values are ignored.
    sim->injectFault(R"({"path": "/kms/rest/v1/chaves/k-pin/assinaturas", "status": 200, "body":
        {"assinaturas": [{"valores": ["AAEC", "zz"], "x": 1}, {"valores": ["AwQF"]}]}})");
    const auto duas = servico->assinar(pin, Cred::PIN("1234"), ctx, termo, ana);
    ASSERT_EQ(duas.size(), 2u);
    // The first value "AAEC" decodes to the bytes 0, 1, 2. The "zz" beside it would not decode as
    // a whole Base64 group, so success also shows that further values are not checked.
    EXPECT_EQ(duas.front(), (std::vector<unsigned char>{0, 1, 2}));
}

// Runs a table of faults, each paired with the call that meets it and the exception class
// expected, then repeats the idea with errors the simulator produces itself. Some classes depend
// on the request and not only on the status, as with a 404 while signing.
TEST_F(RestImplV1AssinaturaTest, ServiceFaultsReachTheCallerAsTheirClasses)
{
    using Chamada = std::function<void(API::KMSService&, Rest&)>;
    // Copies, despite the names: the lambdas below capture by value, and naming the fixture's
    // members inside them would capture the test object's pointer instead.
    const API::AutenticacaoQOrCloud anaRef = ana;
    const API::Compartimento pinRef = pin;
    const API::Compartimento otpRef = otp;
    const API::TermoDeAutorizacao termoRef = termo;
    const Chamada assinar = [=](API::KMSService& s, Rest&) {
        s.assinar(pinRef, Cred::PIN("1234"), contexto("k-pin", {"a"}), termoRef, anaRef);
    };
    const Chamada preAutorizar = [=](API::KMSService& s, Rest&) {
        s.preAutorizarAssinatura(pinRef, Cred::PIN("1234"),
                                 API::TermoDePreAutorizacao("a", "d", 1, 60, contexto("k-pin", {})),
                                 anaRef);
    };
    // This call is made on the REST implementation and not on the service, which is why every
    // table call receives both objects.
    const Chamada notificar = [=](API::KMSService&, Rest& r) {
        r.notificarCelular(otpRef, Cred::Semantica(Cred::Semantica::ASSINAR), "k", anaRef);
    };
    const std::string assinaturas = "/kms/rest/v1/chaves/k-pin/assinaturas";
    const std::string autorizacoes = "/kms/rest/v1/chaves/k-pin/autorizacoes";
    const std::string notificacao = "/kms/rest/v1/notificar/enviar-mensagem";
    // Returns a fragment without outer braces, to be joined to the path later. For 401 and
    // "KMS-ERR101" it reads "status": 401, then a body whose codigoErro is KMS-ERR101.
    auto erro = [](int status, const std::string& codigo) {
        return R"("status": )" + std::to_string(status) + R"(, "body": {"codigoErro": ")" + codigo
               + R"(", "descricao": "falha simulada"})";
    };
    // The older answer format reports failure inside a 200 answer, through sucesso and a text key,
    // so the status alone cannot tell the client that the call failed.
    auto legado = [](const std::string& chave) {
        return std::string(R"("status": 200, "body": {"sucesso": false, "statusRetorno": {"chave": ")")
               + chave + R"(", "descricao": "d", "excecao": {"@class": "x.Y"}}})";
    };

    // The field falha holds the inside of a JSON object without its braces, either a status with a
    // body or an action. The path and the braces are added in the loop.
    struct Caso {
        const char* nome;
        std::string path;
        std::string falha;
        Chamada chamada;
        std::function<void()> espera; // rethrows the caught exception to check its class
    };
    // The argument serves only to name a type; its value is not used. The returned function
    // rethrows the exception being handled and swallows it if it is of that type or derived from
    // it, so an expected base class also accepts its subclasses.
    const auto classe = [](auto tipo) {
        return std::function<void()>([]() {
            try {
                // Valid only while an exception is being handled; with none active, a bare throw
                // ends the program. The loop therefore calls it from inside its catch block.
                throw;
            } catch (const decltype(tipo)&) {
            }
        });
    };
    // A new error code needs a row with a path that its call really requests, otherwise the fault
    // is not used and the row fails for want of an exception. Note that 203 counts as a server
    // error just like 500, and that a code without a number falls back to the general system
    // exception.
    const std::vector<Caso> casos = {
        {"código 101", assinaturas, erro(401, "KMS-ERR101"), assinar, classe(API::ExcecaoPortalTokenExpirado())},
        {"código 105", assinaturas, erro(401, "KMS-ERR105"), assinar, classe(API::ExcecaoCredencialInvalida())},
        {"código 208", assinaturas, erro(401, "KMS-ERR208"), assinar, classe(API::ExcecaoTokenPreAutorizacao())},
        {"código 213", assinaturas, erro(400, "KMS-ERR213"), assinar, classe(API::ExcecaoAlgoritmoHashInvalido())},
        {"código 231", autorizacoes, erro(400, "KMS-ERR231"), preAutorizar,
         classe(API::ExcecaoMaximoTokenPreAutorizacao())},
        {"código ilegível", assinaturas, erro(400, "KMS"), assinar, classe(API::ExcecaoSistema())},
        {"status 500", assinaturas, R"("status": 500, "body": {})", assinar, classe(API::ExcecaoErroDeServidor())},
        {"status 203", assinaturas, R"("status": 203, "body": {})", assinar, classe(API::ExcecaoErroDeServidor())},
        {"404 da chave ao assinar", assinaturas, R"("status": 404, "body": {})", assinar,
         classe(API::ExcecaoChaveInexistente())},
        {"404 da chave ao pré-autorizar", autorizacoes, R"("status": 404, "body": {})", preAutorizar,
         classe(API::ExcecaoChaveInexistente())},
        {"legado tamanhoHash", notificacao, legado("kms.erro.cliente.tamanhoHash"), notificar,
         classe(API::ExcecaoParametroInvalidoTamanhoHash())},
        {"legado desconhecido", notificacao, legado("kms.erro.outro"), notificar, classe(API::ExcecaoSistema())},
        {"conexão derrubada", assinaturas, R"("action": "drop")", assinar, classe(API::ExcecaoConexao())},
        {"JSON truncado", assinaturas, R"("action": "malformed")", assinar, classe(Qor::ExcecaoApi())},
        {"legado sem sucesso", notificacao, R"("status": 200, "body": {"x": 1})", notificar,
         classe(Poco::Exception("x"))},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Drops a fault that the previous row may have left unused, so that one failing row does
        // not spoil the next.
        sim->clearFaults();
        sim->injectFault(R"({"path": ")" + caso.path + R"(", )" + caso.falha + "}");
        try {
            caso.chamada(*servico, *rest);
            ADD_FAILURE() << "sem exceção";
        } catch (const std::exception& e) {
            // The check rethrows the same exception. If the class does not match, it escapes to
            // the inner handler, which reports its text and lets the remaining rows run.
            try {
                caso.espera();
            } catch (const std::exception& outra) {
                ADD_FAILURE() << "classe inesperada: " << outra.what();
            }
        }
    }
    sim->clearFaults();

    // Not-found answers of the service itself name the entity of each request.
    EXPECT_THROW(servico->assinar(pin, Cred::PIN("1234"), contexto("k-nenhuma", {"a"}), termo, ana),
                 API::ExcecaoChaveInexistente);
    const API::Compartimento nenhum("c-nenhum", "x", "", "", "", "", "", Tipo::PIN, {});
    // The compartment is what is missing here, yet pre-authorisation reports a missing key.
    // Removing all tokens of the same compartment gives the general 404 class instead.
    EXPECT_THROW(servico->preAutorizarAssinaturaCompartimento(
                     nenhum, Cred::PIN("1234"), API::TermoDePreAutorizacao("a", "d", 1, 60), ana),
                 API::ExcecaoChaveInexistente);
    EXPECT_THROW(servico->obterAssinatura("nenhuma", 0, ana), API::ExcecaoAssinaturaInexistente);
    EXPECT_THROW(servico->obterPreAutorizacao(API::PreparoPreAutorizacao("nenhuma", "s", "n",
                                                                          API::TermoDePreAutorizacao("a", "d", 1, 60)),
                                              0, ana),
                 API::ExcecaoAutorizacaoInexistente);
    EXPECT_THROW(servico->removerTodosTokensPreAutorizacao(nenhum, Cred::PIN("1234"), ana),
                 API::ExcecaoEntidadeNaoEncontrada404);

    // A wrong PIN carries the attempts left; the right one resets them.
    try {
        servico->assinar(pin, Cred::PIN("0000"), contexto("k-pin", {"a"}), termo, ana);
        ADD_FAILURE();
    } catch (const API::ExcecaoAutenticacaoPin& e) {
        // Two attempts are left after one failure, which holds only while no earlier wrong PIN
        // still counts against this compartment.
        EXPECT_EQ(e.tentativasRestantes(), 2);
    }
    EXPECT_NO_THROW(servico->assinar(pin, Cred::PIN("1234"), contexto("k-pin", {"a"}), termo, ana));
}

// Uses a client with a 1 s time-out to show three things: a late answer becomes a time-out
// exception, the same client works again afterwards, and a long poll is not cut off by that
// time-out.
TEST_F(RestImplV1AssinaturaTest, SlowServiceTimesOut)
{
    API::KMSService lento(novoRest(1));
    sim->injectFault(R"({"path": "/kms/rest/v1/chaves/k-pin/assinaturas", "action": "delay", "delayMs": 2500})");
    const auto inicio = std::chrono::steady_clock::now();
    EXPECT_THROW(lento.assinar(pin, Cred::PIN("1234"), contexto("k-pin", {"a"}), termo, ana),
                 API::ExcecaoTimeout);
    // The answer is delayed by 2500 ms, so ending below 2400 ms proves that the client gave up by
    // itself and did not just wait for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2400ms);
    std::this_thread::sleep_for(1500ms); // let the delayed answer go before the next test
    // The client recovers on the next request.
    EXPECT_EQ(lento.assinar(pin, Cred::PIN("1234"), contexto("k-pin", {"a"}), termo, ana).size(), 1u);

    // A long poll, on the same connection, waits longer than the time-out by its own wait (the
    // service holds it 3 s; TLS reads may take up to twice the time-out).
    sim->settings(R"({"maxPollSeconds": 3})");
    const std::string uuid = lento.prepararAssinaturaOtp(contexto("k-otp", {"a"}), termo, ana);
    // Nobody approves the request, so the poll must run its full wait and end with an empty list.
    // The outer macro catches a time-out, the inner one a wrong result.
    EXPECT_NO_THROW(EXPECT_TRUE(lento.obterAssinatura(uuid, 3, ana).empty()));
    const auto preparo = lento.prepararPreAutorizacao(
        otp, API::TermoDePreAutorizacao("a", "d", 1, 60, contexto("k-otp", {})), ana);
    EXPECT_NO_THROW(EXPECT_FALSE(lento.obterPreAutorizacao(preparo, 3, ana)));
    // Restores the limit given in the seed, which other tests rely on.
    sim->settings(R"({"maxPollSeconds": 2})");
}

TEST_F(RestImplV1AssinaturaTest, PhoneNotificationAndDeviceAudit)
{
    // A key given by the caller comes back unchanged. With an empty key, as in the next call, the
    // result is still a non-empty key.
    EXPECT_EQ(rest->notificarCelular(otp, Cred::Semantica(Cred::Semantica::REMOVER_TOKEN_PRE_AUTORIZACAO),
                                     "chave-1", ana),
              "chave-1");
    EXPECT_FALSE(rest->notificarCelular(psc, Cred::Semantica(Cred::Semantica::ASSINAR), "", ana).empty());
    EXPECT_THROW(rest->notificarCelular(otp, Cred::Semantica(Cred::Semantica::ALTERAR_PIN), "", ana),
                 API::ExcecaoCredencialNaoSuportada);

    // In the background: returns at once, and the service sees the request.
    servico->notificarCelularSemResposta(otp, Cred::Semantica::remocaoTokensPreAutorizacao(), "", ana);
    bool visto = false;
    for (int i = 0; i < 50 && !visto; ++i) {
        // Opened anew on each pass so that lines written since the last look are seen. With 50
        // passes and 100 ms between them, the wait is limited to about 5 s.
        std::ifstream log(sim->logFile());
        // The extra parentheses around the first argument keep the compiler from reading this as a
        // function declaration.
        const std::string texto((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        std::size_t n = 0;
        for (std::size_t p = texto.find("POST /kms/rest/v1/notificar/enviar-mensagem 200");
             p != std::string::npos; p = texto.find("POST /kms/rest/v1/notificar/enviar-mensagem 200", p + 1))
            ++n;
        visto = n >= 3;
        if (!visto)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(visto);

    const auto qr = rest->auditarDispositivo(otp, Cred::OTP("123456"), ana, API::QrCodeAuditoria::PNG);
    EXPECT_EQ(qr.getFormato(), API::QrCodeAuditoria::PNG);
    EXPECT_NE(qr.getUrl().find("/kms/auditoria/"), std::string::npos);
    ASSERT_GT(qr.getImagem().size(), 8u);
    EXPECT_EQ(std::string(qr.getImagem().begin(), qr.getImagem().begin() + 4), "\x89PNG");
    // The three refusals differ in class: a wrong OTP, an unknown image format and an empty
    // credential must be distinguishable to the caller.
    EXPECT_THROW(rest->auditarDispositivo(otp, Cred::OTP("000000"), ana, 1), API::ExcecaoAutenticacaoOtp);
    EXPECT_THROW(rest->auditarDispositivo(otp, Cred::OTP("123456"), ana, 5), API::ExcecaoFormatoImagemInvalido);
    EXPECT_THROW(rest->auditarDispositivo(otp, Cred::OTP(""), ana, 1), API::ExcecaoAutenticacaoCredencialVazia);
    sim->injectFault(R"({"path": "/kms/rest/auditar-dispositivo", "status": 200, "body":
        {"sucesso": true, "qrcode": {"url": "u", "data": "AAEC", "tipoImagem": "png"}}})");
    // The type arrives as "png" where "PNG" is expected: the comparison respects case, and a
    // success flag in the answer does not override it.
    EXPECT_THROW(rest->auditarDispositivo(otp, Cred::OTP("123456"), ana, 1), API::ExcecaoFormatoImagemInvalido);
    // An image that is not whole Base64 is refused, not handed on truncated.
    sim->injectFault(R"({"path": "/kms/rest/auditar-dispositivo", "status": 200, "body":
        {"sucesso": true, "qrcode": {"url": "u", "data": "iVBORw0K!!!!", "tipoImagem": "PNG"}}})");
    EXPECT_THROW(rest->auditarDispositivo(otp, Cred::OTP("123456"), ana, 1), Poco::DataFormatException);
}

// Captures all log output while a token is issued, used, refused and revoked, then searches the
// text for the secrets. Successful and failing calls are both included because they may log
// different things.
TEST_F(RestImplV1AssinaturaTest, NeitherCredentialsNorTokensAreLogged)
{
    std::string token;
    std::string texto;
    {
        // The capture lives only within this block, so the collected text is copied to a string
        // declared outside before the pointer releases it.
        Poco::AutoPtr<Qor::Test::AllLogsCapture> log(new Qor::Test::AllLogsCapture);
        log->start();
        const API::TermoDePreAutorizacao t("app", "log", 3, 60, contexto("k-pin", {}));
        const auto emitido = servico->preAutorizarAssinatura(pin, Cred::PIN("1234"), t, ana);
        // The value is created by the service at run time, so it must be saved here for the search
        // below.
        token = emitido->getValor();
        servico->assinarPreAutorizado(pin, *emitido, contexto("k-pin", {"a"}), termo, ana);
        // Failing requests log the most.
        sim->injectFault(R"({"path": "/kms/rest/v1/chaves/k-pin/assinaturas", "status": 500, "body": {"x": 1}})");
        EXPECT_THROW(servico->assinarPreAutorizado(pin, *emitido, contexto("k-pin", {"a"}), termo, ana),
                     API::ExcecaoErroDeServidor);
        EXPECT_THROW(servico->assinar(pin, Cred::PIN("9876"), contexto("k-pin", {"a"}), termo, ana),
                     API::ExcecaoAutenticacaoPin);
        servico->removerTokenPreAutorizacao(pin, *emitido, ana);
        log->stop();
        texto = log->tudo();
    }
    // Confirms that the capture really worked. With an empty log, the searches for absent text
    // below would succeed without proving anything.
    EXPECT_NE(texto.find("[KMSService][preAutorizarAssinatura] token_uuid="), std::string::npos) << texto;
    // An empty token would be found at position 0 and fail this check, so it also confirms that a
    // real value was compared.
    EXPECT_EQ(texto.find(token), std::string::npos) << texto;
    EXPECT_EQ(texto.find("tok-ana"), std::string::npos) << texto;
    EXPECT_EQ(texto.find("MTIzNA=="), std::string::npos) << texto; // "1234"
    EXPECT_EQ(texto.find("OTg3Ng=="), std::string::npos) << texto; // "9876"
    EXPECT_EQ(texto.find("hashes"), std::string::npos) << texto;
}

// Feeds the two poll calls the same odd answers and checks how each reads them. Status 202 means
// no result yet even when the body holds one, and a token counts only when both token and uuid are
// present. An empty body is tolerated for signatures but is an error for a token.
TEST_F(RestImplV1AssinaturaTest, PollAnswersWithoutResult)
{
    // Built by hand and not prepared through the service; its identifier only has to match the
    // path of the injected fault.
    const API::PreparoPreAutorizacao preparo("p-1", "s", "n", API::TermoDePreAutorizacao("a", "d", 1, 60));
    struct Caso {
        const char* nome;
        const char* falha;
        bool assinaturaVazia;   // obterAssinatura: an empty list (else an error)
        bool tokenVazio;        // obterPreAutorizacao: an empty pointer (else an error)
    } casos[] = {
        {"202 sem corpo", R"("status": 202, "body": "")", true, false},
        {"202 com objeto", R"("status": 202, "body": {"assinaturas": [{"valores": ["AAEC"]}], "token": "t", "uuid": "u"})", true, true},
        {"200 com uuid nulo", R"("status": 200, "body": {"assinaturas": [], "token": "t", "uuid": null})", true, true},
        {"200 sem token", R"("status": 200, "body": {"assinaturas": [], "uuid": "u"})", true, true},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        sim->clearFaults();
        sim->injectFault(std::string(R"({"path": "/kms/rest/v1/assinaturas/a-1", )") + caso.falha + "}");
        // Both faults are set before either call. Their paths differ, so each call takes its own.
        sim->injectFault(std::string(R"({"path": "/kms/rest/v1/autorizacoes/p-1", )") + caso.falha + "}");
        if (caso.assinaturaVazia)
            EXPECT_TRUE(servico->obterAssinatura("a-1", 0, ana).empty());
        else
            EXPECT_ANY_THROW(servico->obterAssinatura("a-1", 0, ana));
        if (caso.tokenVazio)
            EXPECT_FALSE(servico->obterPreAutorizacao(preparo, 0, ana));
        else
            EXPECT_THROW(servico->obterPreAutorizacao(preparo, 0, ana), Qor::ExcecaoSistema);
    }
}

// A second thread sits in a long poll while this one reads the keys. The simulator's list of
// pending requests shows that the poll was open before the reads and still open after them.
TEST_F(RestImplV1AssinaturaTest, APendingPhoneApprovalHoldsBackNoOtherCall)
{
    // While the service holds a poll open (up to 30 s here), the key list is read three times
    // on the same service object: were the poll to hold the object, none could end before it.
    sim->request("POST", "/_sim/settings", R"({"maxPollSeconds": 30})");
    const std::string uuid = servico->prepararAssinaturaOtp(contexto("k-otp", {"um"}), termo, ana);
    // Returns how many polls the simulator is holding for this request, or -1 when the request is
    // not in the pending list, so "not listed" differs from "listed but nobody waiting".
    const auto pollsEmCurso = [&] {
        const auto lista = Poco::JSON::Parser().parse(sim->request("GET", "/_sim/pending").body)
                               .extract<Poco::JSON::Array::Ptr>();
        for (std::size_t i = 0; i < lista->size(); ++i)
            if (lista->getObject(i)->getValue<std::string>("uuid") == uuid)
                return lista->getObject(i)->getValue<int>("polls");
        return -1;
    };
    // Written by the polling thread and read by this one, hence atomic.
    std::atomic<bool> respondida{false};
    // The thread uses the test's local variables by reference, so it has to be joined before they
    // go out of scope.
    std::thread espera([&] {
        API::KMSService::Assinaturas assinaturas;
        // A poll can run out with no decision and return an empty list, in which case the thread
        // simply asks again.
        while (assinaturas.empty())
            assinaturas = servico->obterAssinatura(uuid, 30, ana);
        respondida = true;
    });
    // Without this wait the key reads could finish before the poll had even started, and the test
    // would prove nothing.
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return pollsEmCurso() == 1; }));
    auto compartimento = std::make_shared<API::Compartimento>(otp);
    unsigned int total = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(servico->obterChaves(compartimento, ana, 0, 10, &total).size(), 1u);
    // Together with the count of one below, this shows that the reads finished during the poll and
    // not after it.
    EXPECT_FALSE(respondida);
    EXPECT_EQ(pollsEmCurso(), 1);
    // The approval must come before the join, since the thread loops until signatures arrive.
    sim->decide(uuid, true);
    espera.join();
    sim->request("POST", "/_sim/settings", R"({"maxPollSeconds": 2})");
}
