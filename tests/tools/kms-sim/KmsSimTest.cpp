// Contract tests of the local KMS and portal service, request by request.

#include "KmsSim.h"
#include "Poll.h"
#include "TestEnvironment.h"

#include <Qor/KMS/Util.h>

#include <Poco/Checksum.h>
#include <Poco/InflatingStream.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <sstream>

using Poco::JSON::Array;
using Poco::JSON::Object;
using Qor::Test::KmsSim;
using Headers = std::map<std::string, std::string>;

namespace {

// Drives one local KMS and portal service through its HTTP routes and compares statuses, headers,
// error codes and bodies with the expected contract. A single service is started from this seed
// and shared by the tests, which send requests through one helper with Alice's bearer as the
// default. PIN counters, imported keys and queued faults therefore outlast the test that made
// them, so the tests that block, lock or import work on seed entries picked for it. Signatures,
// certificates and requests are checked with the openssl command line, working on files in the
// test's temporary folder.
const char* const kSeed = R"({
  "settings": {"keyBits": 1024, "clientId": "keyhub-tests"},
  "accounts": [
    {"username": "alice", "password": "s3cret-senha", "accessToken": "tok-alice",
     "compartments": [
       {"uuid": "c-pin", "identificador": "pessoal", "tipo": "PIN", "pin": "918273", "puk": "87654321",
        "titular": {"nome": "Alice", "cpfCnpj": "00000000191"},
        "keys": [{"uuid": "k-pin", "identificador": "assinatura"}]},
       {"uuid": "c-block", "identificador": "bloqueio", "tipo": "PIN", "pin": "111111", "puk": "22222222",
        "keys": [{"uuid": "k-block", "identificador": "bloqueio"}]},
       {"uuid": "c-otp", "identificador": "celular", "tipo": "OTP", "otp": "246810", "keyCount": 12},
       {"uuid": "c-psc", "identificador": "nuvem", "tipo": "PSC", "pin": "4321", "otp": "135790",
        "keys": [{"uuid": "k-psc", "identificador": "psc"}]},
       {"uuid": "c-lote", "identificador": "lote", "tipo": "PIN", "pin": "313131",
        "keys": [{"uuid": "k-lote", "identificador": "lote"}]}
     ]},
    {"username": "bob", "password": "outra", "accessToken": "tok-bob",
     "compartments": [{"uuid": "c-bob", "tipo": "PIN", "pin": "0000",
                       "keys": [{"uuid": "k-bob", "identificador": "bob"}]}]}
  ]})";

// Uses the product's own encoder, so PINs, hashes and PKCS#12 files go out encoded by the
// library's code and not by a second implementation kept for the tests.
std::string b64(const std::string& bytes)
{
    return Qor::KMS::Util::base64Encoder(bytes);
}

std::string unb64(const std::string& text)
{
    return Qor::KMS::Util::base64Decoder(text);
}

// Throws when the text is not JSON or its root is not an object, so a body of the wrong kind ends
// the calling test with an exception instead of passing unnoticed.
Object::Ptr object(const std::string& json)
{
    return Poco::JSON::Parser().parse(json).extract<Object::Ptr>();
}

Array::Ptr array(const std::string& json)
{
    return Poco::JSON::Parser().parse(json).extract<Array::Ptr>();
}

// Meant for refusals: a body without "codigoErro" makes getValue throw, so a request that
// unexpectedly succeeds fails the test here and not at the comparison.
std::string codeOf(const KmsSim::Response& r)
{
    return object(r.body)->getValue<std::string>("codigoErro");
}

// A PIN travels as Base64 in kms_credencial, while the tests send an OTP in the same header as
// plain digits. Use this helper for PIN compartments only.
Headers pin(const std::string& value)
{
    return {{"kms_credencial_tipo", "PIN"}, {"kms_credencial", b64(value)}};
}

// map::insert keeps an entry whose key is already there, so on a clash the first argument wins. To
// send another bearer, start from headers without "authorization", as with(pin(...), {...}) does;
// starting from kAlice would keep tok-alice.
Headers with(Headers h, const Headers& more)
{
    h.insert(more.begin(), more.end());
    return h;
}

const Headers kAlice{{"authorization", "Bearer tok-alice"}};

// The flag codificarAlgoritmo is written as a JSON text, "true" or "false" in quotes, because the
// service answers 400 to a real boolean. The arguments are pasted in without escaping, so they
// must hold nothing that needs it; Base64 and algorithm names do not.
std::string signingBody(const std::string& hashB64, const std::string& algorithm = "SHA256",
                        const std::string& codificar = "true")
{
    return R"({"aplicacao":"teste","codificarAlgoritmo":")" + codificar +
           R"(","descricao":"assinatura de teste","hashes":[{"algoritmo":")" + algorithm +
           R"(","valores":[")" + hashB64 + R"("]}]})";
}

// 32 bytes, the length of a SHA-256 digest, which signingBody names by default. The tests that
// verify a signature over it rebuild the same 32 bytes as the data given to openssl.
const std::string kHash = b64(std::string(32, '\x5a'));

std::string tmp(const std::string& name) { return Qor::Test::TestEnvironment::current().tmp() + "/" + name; }

// Fixture that owns the shared service and turns its answers into files openssl can read. Its
// members are static because the service lives for the suite, not for one test.
class KmsSimTest : public ::testing::Test {
protected:
    // Started once for the suite, so state carries over from test to test. A new test that blocks
    // a compartment or locks an account should use an entry that the others do not need
    // afterwards.
    static void SetUpTestSuite() { sim = new KmsSim(kSeed); }
    static void TearDownTestSuite()
    {
        delete sim;
        sim = nullptr;
    }

    // Leaving out the headers means acting as Alice. Passing {} sends no bearer at all, which the
    // login and HSM certificate tests rely on.
    static KmsSim::Response call(const std::string& method, const std::string& path,
                                 const std::string& body = {}, const Headers& headers = kAlice)
    {
        return sim->request(method, path, body, headers);
    }

    // The key's certificate as the listing sends it, written as PEM.
    static std::string certificateFile(const std::string& compartment, const std::string& key)
    {
        // The extended listing is asked for because the certificate is read from it:
        // "certificado.encoded" holds the DER bytes in Base64.
        auto list = array(call("GET", "/kms/rest/v1/compartimentos/" + compartment + "/chaves?estendido=TRUE").body);
        for (size_t i = 0; i < list->size(); ++i) {
            auto k = list->getObject(static_cast<unsigned>(i));
            // Accepts the uuid or the name: the signature test asks for "k-pin", a uuid, while the
            // import test knows its keys by the names it gave them, such as "atual".
            if (k->getValue<std::string>("uuid") != key && k->getValue<std::string>("identificador") != key)
                continue;
            // The files are named after the key argument, so asking again for the same key
            // overwrites its earlier files.
            std::string der = tmp(key + ".der"), pem = tmp(key + ".pem");
            Qor::Test::writeFile(der, unb64(k->getObject("certificado")->getValue<std::string>("encoded")));
            EXPECT_EQ(0, Qor::Test::run("openssl x509 -inform DER -in " + der + " -out " + pem));
            return pem;
        }
        // Records the failure and returns an empty path, since ASSERT cannot be used in a function
        // that returns a value. The caller goes on, and its openssl command then fails too.
        ADD_FAILURE() << "key " << key << " not listed";
        return {};
    }

    // Reads assinaturas[0].valores[0], which is enough because signingBody sends one hash. A
    // refusal has no such array, so calling this on one does not yield a signature.
    static std::string firstSignature(const std::string& answer)
    {
        return unb64(object(answer)->getArray("assinaturas")->getObject(0)->getArray("valores")->getElement<std::string>(0));
    }

    // Gives openssl the digest itself, not the message. With a digest name, pkeyutl expects the
    // signature to wrap that digest in a DigestInfo; with an empty name it compares the bytes
    // recovered from the padding with the data as they are. The result is true only when openssl
    // exits with 0, so a command that cannot run also counts as not verified.
    static bool verifies(const std::string& certPem, const std::string& data,
                         const std::string& signature, const std::string& digest)
    {
        // Both file names are fixed, so a second call replaces the data of the first; calls must
        // not overlap.
        Qor::Test::writeFile(tmp("data.bin"), data);
        Qor::Test::writeFile(tmp("sig.bin"), signature);
        return Qor::Test::run("openssl pkeyutl -verify -certin -inkey " + certPem + " -in " +
                              tmp("data.bin") + " -sigfile " + tmp("sig.bin") +
                              (digest.empty() ? "" : " -pkeyopt digest:" + digest) + " >/dev/null") == 0;
    }

    // Null before the suite starts and after it ends. Lambdas in the tests can use it without
    // capturing it because it is static.
    static KmsSim* sim;
};

KmsSim* KmsSimTest::sim = nullptr;

TEST_F(KmsSimTest, SignatureVerifiesWithTheKeyCertificate)
{
    // The chain has an intermediate: the root comes from caFile and is trusted, while the issuing
    // CA is handed over as untrusted, so openssl must itself link the key's certificate through it
    // to the root.
    std::string cert = certificateFile("c-pin", "k-pin");
    EXPECT_EQ(0, Qor::Test::run("openssl verify -CAfile " + sim->caFile() + " -untrusted " +
                                sim->issuingCaFile() + " " + cert + " >/dev/null"));

    // Twenty bytes is the length of a SHA-1 digest. The prefix decodes to 15 bytes, so sha1Info
    // has 35 and already carries the algorithm, which is why its case asks the service not to wrap
    // it again.
    std::string sha1 = std::string(20, '\x11');
    std::string sha1Info = unb64("MCEwCQYFKw4DAhoFAAQU") + sha1; // DigestInfo of SHA-1
    struct Case {
        const char* algorithm;
        const char* codificar;
        std::string sent;    // the bytes in "valores"
        // Must agree with codificar: a name when the service adds the DigestInfo, empty when the
        // bytes were signed as sent.
        const char* digest;  // how pkeyutl checks them
    } cases[] = {
        {"SHA256", "true", std::string(32, '\x5a'), "sha256"}, // wrapped by the service
        {"SHA1", "false", sha1Info, ""},                       // signed as given
        {"SHA1", "true", sha1, "sha1"},
    };
    for (const auto& c : cases) {
        // The body goes through a file because it is full of double quotes, and --data-binary
        // sends that file unchanged. The shell then has only the headers to parse, and those are
        // in single quotes.
        SCOPED_TRACE(std::string(c.algorithm) + " codificar=" + c.codificar);
        // Through curl, trusting the printed CA file.
        Qor::Test::writeFile(tmp("body.json"), signingBody(b64(c.sent), c.algorithm, c.codificar));
        std::string answer = Qor::Test::capture(
            "curl -sS --cacert " + sim->caFile() + " -H 'authorization: Bearer tok-alice'"
            " -H 'Content-Type: application/json' -H 'kms_credencial_tipo: PIN'"
            " -H 'kms_credencial: " + b64("918273") + "' --data-binary @" + tmp("body.json") + " " +
            sim->url() + "/kms/rest/v1/chaves/k-pin/assinaturas");
        // Checks against c.sent in every case: the 32 or 20 digest bytes where the service wraps
        // them, and the whole 35-byte DigestInfo where it does not.
        EXPECT_TRUE(verifies(cert, c.sent, firstSignature(answer), c.digest)) << answer;
    }
}

// Each row changes one thing about a signing request, so the expected code names that one cause.
// The last two rows are accepted requests, which show that the OTP and PSC routes work when the
// credential is right.
TEST_F(KmsSimTest, RefusalsAnswerTheirErrorCodes)
{
    // A PSC compartment takes two credentials at once in headers of its own: the PIN in Base64 and
    // the OTP as plain digits. Sent in the plain kms_credencial headers, the same PIN is answered
    // with KMS-ERR207.
    const Headers psc = {{"qor_kms_pin", b64("4321")}, {"qor_kms_otp", "135790"}};
    struct Case {
        const char* what;
        std::string path;
        Headers headers;
        int status;
        // The "another account" row is a 404 without a code to check. It carries Bob's correct
        // PIN, so the refusal can only come from the key not being Alice's.
        const char* code; // empty: no error object expected
    } cases[] = {
        {"no bearer", "/kms/rest/v1/chaves/k-pin/assinaturas", pin("918273"), 401, "KMS-ERR100"},
        {"unknown bearer", "/kms/rest/v1/chaves/k-pin/assinaturas",
         with(pin("918273"), {{"authorization", "Bearer nada"}}), 401, "KMS-ERR102"},
        {"no credential", "/kms/rest/v1/chaves/k-pin/assinaturas", kAlice, 401, "KMS-ERR104"},
        {"OTP for a PIN compartment", "/kms/rest/v1/chaves/k-pin/assinaturas",
         with(kAlice, {{"kms_credencial_tipo", "OTP"}, {"kms_credencial", "246810"}}), 400, "KMS-ERR207"},
        {"wrong OTP", "/kms/rest/v1/chaves/c-otp-k1/assinaturas",
         with(kAlice, {{"kms_credencial_tipo", "OTP"}, {"kms_credencial", "000000"}}), 401, "KMS-ERR108"},
        {"PSC without OTP", "/kms/rest/v1-psc/chaves/k-psc/assinaturas",
         with(kAlice, {{"qor_kms_pin", b64("4321")}}), 401, "KMS-ERR104"},
        {"PSC credential in the plain headers", "/kms/rest/v1-psc/chaves/k-psc/assinaturas",
         with(kAlice, pin("4321")), 400, "KMS-ERR207"},
        {"unknown pre-authorisation token", "/kms/rest/v1/chaves/k-pin/assinaturas",
         with(kAlice, {{"kms_credencial_tipo", "TOKEN"}, {"kms_credencial", "abc"}}), 401, "KMS-ERR208"},
        {"key of another account", "/kms/rest/v1/chaves/k-bob/assinaturas", with(kAlice, pin("0000")), 404, ""},
        {"PSC pair", "/kms/rest/v1-psc/chaves/k-psc/assinaturas", with(kAlice, psc), 200, ""},
        {"OTP", "/kms/rest/v1/chaves/c-otp-k1/assinaturas",
         with(kAlice, {{"kms_credencial_tipo", "OTP"}, {"kms_credencial", "246810"}}), 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The hash is valid in every row, which leaves the path and the headers as the cause of a
        // refusal.
        auto r = call("POST", c.path, signingBody(kHash), c.headers);
        EXPECT_EQ(c.status, r.status) << r.body;
        if (*c.code) {
            EXPECT_EQ(c.code, codeOf(r));
        }
    }
    // A hash of the wrong length, and a flag sent as a JSON boolean, are the service's 400s.
    EXPECT_EQ("KMS-ERR202", codeOf(call("POST", "/kms/rest/v1/chaves/k-pin/assinaturas",
                                        signingBody(b64("curto")), with(kAlice, pin("918273")))));
    // Replaces six characters, the word true with its two quotes, by the four of the bare word.
    // The flag is the one place where the quoted word appears in the body, so the first match is
    // the right one.
    std::string boolFlag = signingBody(kHash);
    boolFlag.replace(boolFlag.find("\"true\""), 6, "true");
    EXPECT_EQ(400, call("POST", "/kms/rest/v1/chaves/k-pin/assinaturas", boolFlag, with(kAlice, pin("918273"))).status);
}

// Uses c-block, a compartment kept for this test, because blocking c-pin would break the signing
// and import tests that share the service.
TEST_F(KmsSimTest, WrongPinCountsDownBlocksAndPukUnblocks)
{
    const std::string path = "/kms/rest/v1/chaves/k-block/assinaturas";
    // The compartment allows three tries. The answer to each wrong PIN reports the tries left
    // after it, so the sequence is 2, 1, 0 and the third mistake blocks.
    for (const char* left : {"2", "1", "0"}) {
        auto r = call("POST", path, signingBody(kHash), with(kAlice, pin("999999")));
        // Stops here on another status, because the lines below read attributes that belong to the
        // wrong-PIN answer.
        ASSERT_EQ(401, r.status);
        auto o = object(r.body);
        EXPECT_EQ("KMS-ERR107", o->getValue<std::string>("codigoErro"));
        EXPECT_EQ(left, o->getObject("atributos")->getValue<std::string>("tentativasRestantes"));
        EXPECT_FALSE(o->getObject("atributos")->getValue<std::string>("dataAlteracao").empty());
    }
    // The PIN is now the right one, yet the answer is KMS-ERR110: once blocked, the compartment
    // does not accept even a correct PIN.
    EXPECT_EQ("KMS-ERR110", codeOf(call("POST", path, signingBody(kHash), with(kAlice, pin("111111")))));
    EXPECT_EQ("BLOQUEADO", object(call("GET", "/_sim/compartments/c-block").body)->getValue<std::string>("status"));

    // The PUK authorises the change and the body carries the new PIN, both in Base64. From here on
    // c-block answers to 555555 and no longer to the seed's 111111.
    auto reset = call("PUT", "/kms/rest/v1/compartimentos/c-block", R"({"pin":")" + b64("555555") + "\"}",
                      with(kAlice, {{"kms_credencial_tipo", "PUK"}, {"kms_credencial", b64("22222222")}}));
    EXPECT_EQ(200, reset.status) << reset.body;
    // A 200 shows two things at once: the new PIN took effect and the block was lifted.
    EXPECT_EQ(200, call("POST", path, signingBody(kHash), with(kAlice, pin("555555"))).status);
}

TEST_F(KmsSimTest, ListingsPageWithTotalCount)
{
    std::vector<std::string> seen;
    // The seed gives c-otp 12 keys. With pages of 10, starts of 0, 10 and 20 cover a full page, a
    // partial one and one past the end.
    for (unsigned first : {0u, 10u, 20u}) {
        auto r = call("GET", "/kms/rest/v1/compartimentos/c-otp/chaves?estendido=TRUE&inicio=" +
                                 std::to_string(first) + "&quantidade=10");
        ASSERT_EQ(200, r.status);
        // The total counts the whole listing, not the page: it stays 12 even for the empty page,
        // so a client can use it to know when to stop.
        EXPECT_EQ("12", r.headers["X-Total-Count"]);
        auto list = array(r.body);
        // Start 0 gives 10 keys, start 10 gives the remaining 2, and start 20 gives an empty list
        // with status 200 rather than an error.
        EXPECT_EQ(first == 0 ? 10u : first == 10 ? 2u : 0u, list->size());
        for (size_t i = 0; i < list->size(); ++i)
            seen.push_back(list->getObject(static_cast<unsigned>(i))->getValue<std::string>("uuid"));
    }
    // Twelve different uuids out of twelve entries: no key was repeated on two pages or skipped
    // between them.
    EXPECT_EQ(12u, std::set<std::string>(seen.begin(), seen.end()).size());
    EXPECT_EQ("c-otp-k1", seen.front());
    // Keys come in creation number order. Sorted as text, k10 to k12 would follow k1 and the last
    // would be k9.
    EXPECT_EQ("c-otp-k12", seen.back());

    // The start counts from zero, so inicio=1 with quantidade=2 skips c-pin and returns c-block
    // and c-otp, while the total still counts Alice's five compartments.
    auto r = call("GET", "/kms/rest/v1/compartimentos?estendido=FALSE&permissoes=TRUE&inicio=1&quantidade=2&vinculados=false&compartilhados=true");
    EXPECT_EQ("5", r.headers["X-Total-Count"]);
    auto list = array(r.body);
    ASSERT_EQ(2u, list->size());
    EXPECT_EQ("c-block", list->getObject(0)->getValue<std::string>("uuid"));
    EXPECT_TRUE(list->getObject(0)->has("permissoes"));
    // Bob's compartment exists, but for Alice's bearer the answer is the same 404 as for a thing
    // that does not exist.
    EXPECT_EQ(404, call("GET", "/kms/rest/v1/compartimentos/c-bob/chaves").status);

    auto one = object(call("GET", "/kms/rest/v1-psc/chaves/k-psc?estendido=TRUE").body);
    EXPECT_EQ("PSC", one->getObject("compartimento")->getValue<std::string>("tipo"));
}

// Each case queues one fault, checks its effect on the next request, then repeats the request to
// see a normal answer. A fault left in the queue would show up in that repeat.
TEST_F(KmsSimTest, InjectedFaultIsServedOnceThenGone)
{
    using Send = std::function<KmsSim::Response()>;
    const std::string path = "/kms/rest/v1/compartimentos";
    struct Case {
        const char* fault;
        // A plain function pointer, so the lambdas in the table cannot capture; the request they
        // must send is handed to them as an argument.
        void (*check)(const Send&);
    } cases[] = {
        {R"({"path":"/kms/rest/v1/compartimentos","status":503,"body":{"descricao":"fora"}})",
         [](const Send& send) {
             auto r = send();
             EXPECT_EQ(503, r.status);
             EXPECT_EQ("fora", object(r.body)->getValue<std::string>("descricao"));
         }},
        {R"({"path":"/kms/rest/v1/*","action":"malformed"})",
         [](const Send& send) {
             // The status stays 200 and only the body is broken, so a client that looks at the
             // status alone would miss it.
             auto r = send();
             EXPECT_EQ(200, r.status);
             EXPECT_ANY_THROW(Poco::JSON::Parser().parse(r.body));
         }},
        {R"({"path":"/kms/rest/v1/compartimentos","method":"GET","action":"drop"})",
         [](const Send& send) { EXPECT_ANY_THROW(send()); }},
        {R"({"path":"/kms/rest/v1/compartimentos","action":"delay","delayMs":50})",
         [](const Send& send) { EXPECT_EQ(200, send().status); }},
    };
    auto send = [&] { return call("GET", path); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        sim->injectFault(c.fault);
        // The check must send exactly one request: with none, the fault would hit the request
        // below instead.
        c.check(send);
        auto after = send();
        EXPECT_EQ(200, after.status);
        EXPECT_EQ("5", after.headers["X-Total-Count"]);
    }
    // Queued faults are served in order, and the control endpoint can drop them all.
    sim->injectFault(R"({"faults":[{"path":"/kms/rest/v1/compartimentos","status":500,"count":2},
                                   {"path":"/kms/rest/v1/compartimentos","status":502}]})");
    // A count of 2 makes the first entry serve two requests before the 502 queued behind it gets
    // its turn.
    EXPECT_EQ(500, send().status);
    EXPECT_EQ(500, send().status);
    EXPECT_EQ(502, send().status);
    sim->injectFault(R"({"path":"/kms/rest/v1/compartimentos","status":500})");
    // The 500 just queued has not been taken by a request yet; without this call the next line
    // would receive it.
    sim->clearFaults();
    EXPECT_EQ(200, send().status);
}

// A request takes its fault as it arrives (the queue says so at once), and a delay given to
// any action comes before it: a slow service that then fails.
TEST_F(KmsSimTest, AFaultIsTakenOnArrivalAndItsDelayComesFirst)
{
    sim->injectFault(R"({"path":"/kms/rest/v1/compartimentos","status":503,"delayMs":3000})");
    EXPECT_EQ(sim->faultsQueued(), 1u);
    // Taken before the request starts, so the time measured below includes the full delay and
    // cannot come out short because of when the thread began.
    const auto inicio = std::chrono::steady_clock::now();
    // Sent from a thread of its own because the call blocks for the whole delay, and the queue has
    // to be looked at meanwhile.
    auto resposta = std::async(std::launch::async, [&] { return call("GET", "/kms/rest/v1/compartimentos"); });
    // An empty queue shows that the request has arrived and taken its fault. Looking at the future
    // before that could only show that the request had not got there yet.
    EXPECT_TRUE(Qor::Test::pollUntil([] { return sim->faultsQueued() == 0; }));
    EXPECT_EQ(resposta.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "answered before its delay";
    // get() waits for the rest of the delay. The delay does not replace the fault: the 503 still
    // comes after it.
    EXPECT_EQ(resposta.get().status, 503);
    EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(3000));
}

// A holding fault keeps each request that takes it unanswered, while the service answers the
// others, until a release; then the fault goes on as queued. A release lets go only the requests
// held at the time, and dropping the faults lets go those held after it.
TEST_F(KmsSimTest, AHeldRequestWaitsForItsRelease)
{
    // Two different outcomes behind the hold, a 503 and a dropped connection, so the test can tell
    // that a released request goes on with its own fault. The first is let go by a release, the
    // second by clearing the faults.
    sim->injectFault(R"({"faults":[{"path":"/kms/rest/v1/compartimentos","status":503,"hold":true},
                                   {"path":"/kms/rest/v1/compartimentos","action":"drop","hold":true}]})");
    using Answer = std::future<KmsSim::Response>;
    const auto send = [] {
        // launch::async forces a new thread. With a deferred start nothing would be sent until
        // get(), so no request would ever be held.
        return std::async(std::launch::async, [] { return call("GET", "/kms/rest/v1/compartimentos"); });
    };
    const auto answered = [](const Answer& a) { return a.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // Held, or answered without being held.
    const auto heldOrAnswered = [&](const Answer& a) {
        // Waits for either outcome, so a request that slips through ends the wait at once instead
        // of using up the time limit. The next line then tells the two apart.
        EXPECT_TRUE(Qor::Test::pollUntil([&] { return sim->faultsHeld() == 1 || answered(a); }));
        EXPECT_FALSE(answered(a)) << "answered while held";
    };
    Answer refused = send();
    heldOrAnswered(refused);
    // The first fault has left the queue for the held request; the drop is still waiting for the
    // next one.
    EXPECT_EQ(sim->faultsQueued(), 1u);
    // This path does not match the queued faults, so it neither takes the second one nor waits
    // behind the held request.
    EXPECT_EQ(200, call("GET", "/kms/rest/v1/compartimentos/c-pin/chaves").status);
    EXPECT_FALSE(answered(refused)) << "answered while held";
    // The count is the number of requests let go. One is held, so 1; the fault still in the queue
    // does not count.
    EXPECT_EQ(1, object(call("POST", "/_sim/faults/release").body)->getValue<int>("released"));
    // The wait is bounded because get() has no time limit: a request that was not released would
    // otherwise hang the test.
    ASSERT_EQ(refused.wait_for(Qor::Test::timeLeft()), std::future_status::ready);
    EXPECT_EQ(refused.get().status, 503);
    EXPECT_EQ(sim->faultsHeld(), 0u);

    // Taken after the release: held until the faults are dropped.
    Answer dropped = send();
    // The earlier release must not carry over: this request arrived after it, so it has to be held
    // as well.
    heldOrAnswered(dropped);
    sim->clearFaults();
    ASSERT_EQ(dropped.wait_for(Qor::Test::timeLeft()), std::future_status::ready);
    // Clearing lets the request go but does not cancel the fault it had taken. The connection is
    // still dropped, and the future rethrows the client's exception here.
    EXPECT_ANY_THROW(dropped.get());
    EXPECT_EQ(sim->faultsHeld(), 0u);
    EXPECT_EQ(200, call("GET", "/kms/rest/v1/compartimentos").status);
    // The flag must be a JSON boolean; a text in its place is refused, so a mistyped fault is
    // reported when it is queued.
    EXPECT_EQ(400, call("POST", "/_sim/faults", R"({"path":"/x","hold":"sim"})").status);
}

const std::string kTokenPath = "/auth/realms/cloud/protocol/openid-connect/token";
// Replaces the default headers, so the token requests carry no bearer and identify the user by the
// form alone.
const Headers kForm{{"Content-Type", "application/x-www-form-urlencoded"}};

TEST_F(KmsSimTest, PortalPasswordGrantAndRefreshRotation)
{
    // %2D stands for the hyphen of the seed's password s3cret-senha, so the login succeeds only if
    // the service decodes the form fields.
    const std::string password =
        "grant_type=password&scope=offline_access&username=alice&password=s3cret%2Dsenha&client_id=keyhub-tests";
    auto login = call("POST", kTokenPath, password, kForm);
    ASSERT_EQ(200, login.status) << login.body;
    auto first = object(login.body);
    EXPECT_EQ(300, first->getValue<int>("expires_in"));
    std::string access = first->getValue<std::string>("access_token");
    std::string refresh = first->getValue<std::string>("refresh_token");
    // The token from the portal is accepted by the KMS routes, which shows that both sides share
    // one set of tokens.
    EXPECT_EQ(200, call("GET", "/kms/rest/v1/compartimentos", {}, {{"authorization", "Bearer " + access}}).status);

    auto refreshWith = [&](const std::string& token) {
        return call("POST", kTokenPath,
                    "grant_type=refresh_token&scope=offline_access&refresh_token=" + token + "&client_id=keyhub-tests",
                    kForm);
    };
    // A refresh token works once. Using it returns a new one, the old one is then refused, and
    // that refused attempt does not spoil the new one, as the last request with it shows.
    auto renewed = refreshWith(refresh);
    ASSERT_EQ(200, renewed.status);
    std::string next = object(renewed.body)->getValue<std::string>("refresh_token");
    EXPECT_NE(refresh, next);
    auto reused = object(refreshWith(refresh).body);
    EXPECT_EQ("Maximum allowed refresh token reuse exceeded", reused->getValue<std::string>("error_description"));
    EXPECT_EQ(200, refreshWith(next).status);

    // The portal's session lookup takes the access token in a header named "t" and not as a
    // bearer.
    auto lookup = object(call("GET", "/home/rest/ws/api/usuario/porsessao", {}, {{"t", access}}).body);
    EXPECT_TRUE(lookup->getValue<bool>("ok"));
    EXPECT_EQ("alice", lookup->getArray("entidades")->getObject(0)->getValue<std::string>("username"));

    // Expired, and forgotten as by a restart: the KMS and the portal refuse the token alike.
    const struct {
        const char* route;
        const char* count;
        const char* code;
    } ends[] = {{"/_sim/expire-tokens", "expired", "KMS-ERR101"}, {"/_sim/forget-tokens", "forgotten", "KMS-ERR102"}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.route);
        // A new login for each round, because the token of the round before has been expired or
        // forgotten.
        const std::string token =
            object(call("POST", kTokenPath, password, kForm).body)->getValue<std::string>("access_token");
        // The body names one token and the answer counts those affected, so 1 shows that the
        // account's other tokens were not touched. The request goes to the service directly,
        // without Alice's headers.
        EXPECT_EQ(1, object(sim->request("POST", e.route, R"({"token":")" + token + "\"}").body)->getValue<int>(e.count));
        EXPECT_EQ(e.code, codeOf(call("GET", "/kms/rest/v1/compartimentos", {}, {{"authorization", "Bearer " + token}})));
        auto refused = object(call("GET", "/home/rest/ws/api/usuario/porsessao", {}, {{"t", token}}).body);
        // The portal reports the refusal in its body, through "ok" and "chaveRetorno", where the
        // KMS uses "codigoErro".
        EXPECT_FALSE(refused->getValue<bool>("ok"));
        EXPECT_EQ("erro.api.autorizacao.naoautorizado", refused->getValue<std::string>("chaveRetorno"));
        // The account's other tokens stay.
        EXPECT_EQ(200, call("GET", "/kms/rest/v1/compartimentos").status);
    }
}

TEST_F(KmsSimTest, PortalRefusalsFollowTheOAuthTable)
{
    // The rows tell apart an unknown user, a wrong password, a wrong client, an unknown refresh
    // token and an unsupported grant. The second row also counts as Bob's first wrong password for
    // the lock checked below.
    struct Case {
        std::string form;
        int status;
        const char* error;
        const char* description;
    } cases[] = {
        {"grant_type=password&username=carol&password=x&client_id=keyhub-tests", 401, "invalid_grant", "Usuário ou senha incorretos"},
        {"grant_type=password&username=bob&password=errada&client_id=keyhub-tests", 401, "invalid_grant", "Invalid user credentials"},
        {"grant_type=password&username=bob&password=outra&client_id=outro", 401, "unauthorized_client", "Invalid client credentials"},
        {"grant_type=refresh_token&refresh_token=desconhecido&client_id=keyhub-tests", 400, "invalid_grant", "Invalid refresh token"},
        {"grant_type=client_credentials&client_id=keyhub-tests", 400, "unsupported_grant_type", "Unsupported grant_type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        auto r = call("POST", kTokenPath, c.form, kForm);
        EXPECT_EQ(c.status, r.status);
        auto o = object(r.body);
        EXPECT_EQ(c.error, o->getValue<std::string>("error"));
        EXPECT_EQ(c.description, o->getValue<std::string>("error_description"));
    }
    // Five wrong passwords in a row lock the account, the right one included.
    for (int i = 0; i < 4; ++i)
        call("POST", kTokenPath, "grant_type=password&username=bob&password=errada&client_id=keyhub-tests", kForm);
    // The table's one wrong password and the four above make five. The table's row with the right
    // password but another client must not have reset the count, or it would stand at four here.
    // Bob is used so that Alice can still log in in the other tests.
    auto locked = object(call("POST", kTokenPath, "grant_type=password&username=bob&password=outra&client_id=keyhub-tests", kForm).body);
    EXPECT_EQ("Too many attempts", locked->getValue<std::string>("error_description"));
}

TEST_F(KmsSimTest, Pkcs12ImportSignsWithTheImportedKey)
{
    // A self-signed certificate made outside the service, so a signature that verifies with it
    // proves the imported private key was used and not one the service generated.
    ASSERT_EQ(0, Qor::Test::run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Importada -days 30 -keyout " +
                                tmp("imp.key") + " -out " + tmp("imp.pem") + " 2>/dev/null"));
    struct Case {
        const char* ident;
        const char* exportOptions;
        // The files are all exported with "senha"; a different value here is what makes the upload
        // fail.
        const char* password; // sent with the upload
        int status;
    } cases[] = {
        {"atual", "", "senha", 200},
        {"legada", "-legacy", "senha", 200}, // RC2/3DES
        {"senha-errada", "", "outra", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ident);
        std::string p12 = tmp(std::string(c.ident) + ".p12");
        // -legacy makes openssl write the older encryption, which OpenSSL 3 keeps in a separate
        // provider, so the service has to read both forms.
        ASSERT_EQ(0, Qor::Test::run("openssl pkcs12 -export " + std::string(c.exportOptions) + " -inkey " +
                                    tmp("imp.key") + " -in " + tmp("imp.pem") + " -passout pass:senha -out " + p12));
        std::string body = R"({"identificador":")" + std::string(c.ident) + R"(","pkcs12":{"dados":")" +
                           b64(Qor::Test::readFile(p12)) + R"(","senha":")" + c.password + R"(","senhaCifrada":false}})";
        auto r = call("POST", "/kms/rest/v1/compartimentos/c-pin/chaves?modo=importar", body, with(kAlice, pin("918273")));
        ASSERT_EQ(c.status, r.status) << r.body;
        // A refused import leaves no key to sign with, so the row ends after its error code.
        if (c.status != 200) {
            EXPECT_EQ("KMS-ERR202", codeOf(r));
            continue;
        }
        std::string uuid = object(r.body)->getValue<std::string>("uuid");
        // The service names the new key itself; the uuid comes from the import's answer, while the
        // name sent in the body is used further down to find it in the listing.
        auto signed_ = call("POST", "/kms/rest/v1/chaves/" + uuid + "/assinaturas", signingBody(kHash), with(kAlice, pin("918273")));
        ASSERT_EQ(200, signed_.status);
        EXPECT_TRUE(verifies(tmp("imp.pem"), std::string(32, '\x5a'), firstSignature(signed_.body), "sha256"));
        // Compares whole PEM files: the listing must give back the very certificate that was
        // imported, not one issued by the service's own CA.
        EXPECT_EQ(Qor::Test::readFile(tmp("imp.pem")), Qor::Test::readFile(certificateFile("c-pin", c.ident)));
    }
    // The same name twice is the service's "key already registered".
    std::string again = R"({"identificador":"atual","pkcs12":{"dados":")" + b64(Qor::Test::readFile(tmp("atual.p12"))) +
                        R"(","senha":"senha","senhaCifrada":false}})";
    // Reuses atual.p12, which the loop exported and imported successfully, so the only thing wrong
    // with this upload is the repeated name.
    EXPECT_EQ("KMS-ERR217", codeOf(call("POST", "/kms/rest/v1/compartimentos/c-pin/chaves?modo=importar", again, with(kAlice, pin("918273")))));
}

// quantidade is the number of signatures the token allows: 2 here, so a third one is refused.
const std::string kOperation = R"({"aplicacao":"teste","descricao":"lote","expiracao":3600,"operacao":"ASSINATURA","quantidade":2})";

TEST_F(KmsSimTest, PreAuthorizationTokenCountsUsesAndIsRevoked)
{
    auto issued = call("POST", "/kms/rest/v1/chaves/k-pin/autorizacoes", kOperation, with(kAlice, pin("918273")));
    ASSERT_EQ(200, issued.status) << issued.body;
    auto t = object(issued.body);
    // The token takes the place of the PIN, sent as received and without further Base64. Alice's
    // bearer is still needed beside it.
    Headers token = with(kAlice, {{"kms_credencial_tipo", "TOKEN"}, {"kms_credencial", t->getValue<std::string>("token")}});
    const std::string sign = "/kms/rest/v1/chaves/k-pin/assinaturas";
    EXPECT_EQ(200, call("POST", sign, signingBody(kHash), token).status);
    // The second and last use allowed by quantidade 2; the next request gets KMS-ERR208, the same
    // code as for an unknown token.
    EXPECT_EQ(200, call("POST", sign, signingBody(kHash), token).status);
    EXPECT_EQ("KMS-ERR208", codeOf(call("POST", sign, signingBody(kHash), token)));

    // A compartment token for another key of its compartment; revoked one by one, then all.
    auto wide = object(call("POST", "/kms/rest/v1/compartimentos/c-lote/autorizacoes", kOperation,
                            with(kAlice, pin("313131"))).body);
    Headers wideToken = with(kAlice, {{"kms_credencial_tipo", "TOKEN"}, {"kms_credencial", wide->getValue<std::string>("token")}});
    // The token was issued on the compartment's route, yet it signs with a key inside it. One of
    // its two uses remains, so the refusal after the DELETE comes from the revocation and not from
    // the count.
    EXPECT_EQ(200, call("POST", "/kms/rest/v1/chaves/k-lote/assinaturas", signingBody(kHash), wideToken).status);
    EXPECT_EQ(404, call("DELETE", "/kms/rest/v1/autorizacoes/nenhum", {}, wideToken).status);
    // The token itself is the credential for its own revocation, so no PIN is needed.
    EXPECT_EQ(200, call("DELETE", "/kms/rest/v1/autorizacoes/" + wide->getValue<std::string>("uuid"), {}, wideToken).status);
    EXPECT_EQ("KMS-ERR208", codeOf(call("POST", "/kms/rest/v1/chaves/k-lote/assinaturas", signingBody(kHash), wideToken)));

    call("POST", "/kms/rest/v1/chaves/k-lote/autorizacoes", kOperation, with(kAlice, pin("313131")));
    // One and not two, because the token revoked above is no longer counted.
    EXPECT_EQ(1, object(call("GET", "/_sim/compartments/c-lote").body)->getValue<int>("preAuthorizations"));
    // This token was issued on the key's route and is removed through the compartment's, which
    // shows that the compartment's revocation reaches the tokens of its keys.
    EXPECT_EQ(200, call("DELETE", "/kms/rest/v1/compartimentos/c-lote/autorizacoes", {}, with(kAlice, pin("313131"))).status);
    EXPECT_EQ(0, object(call("GET", "/_sim/compartments/c-lote").body)->getValue<int>("preAuthorizations"));
}

TEST_F(KmsSimTest, PhoneApprovalLongPollAnswers202UntilDecided)
{
    std::string cert = certificateFile("c-otp", "c-otp-k2");
    auto waiting = [&] {
        // acao=aguardar sends no OTP: the service leaves the signature waiting and answers with
        // the uuid to ask about.
        auto r = call("POST", "/kms/rest/v1/chaves/c-otp-k2/assinaturas?acao=aguardar", signingBody(kHash));
        return object(r.body)->getValue<std::string>("uuidAssinatura");
    };
    std::string approved = waiting(), refused = waiting();
    // A timeout of 0 asks without waiting, and 202 means not decided yet. This must come before
    // decide(), after which the answer is final.
    EXPECT_EQ(202, call("GET", "/kms/rest/v1/assinaturas/" + approved + "?timeout=0").status);
    sim->decide(approved, true);
    sim->decide(refused, false);
    // The decision was made before this question, so the signature is ready and the timeout is
    // just an upper limit.
    auto done = call("GET", "/kms/rest/v1/assinaturas/" + approved + "?timeout=5");
    ASSERT_EQ(200, done.status);
    EXPECT_TRUE(verifies(cert, std::string(32, '\x5a'), firstSignature(done.body), "sha256"));
    EXPECT_EQ("KMS-ERR103", codeOf(call("GET", "/kms/rest/v1/assinaturas/" + refused + "?timeout=5")));

    // Completed by the desktop with the OTP instead of the phone.
    std::string byOtp = waiting();
    // The OTP settles the waiting request through a PUT on the same uuid, without a decide() call.
    EXPECT_EQ(200, call("PUT", "/kms/rest/v1/assinaturas/" + byOtp, {},
                        with(kAlice, {{"kms_credencial_tipo", "OTP"}, {"kms_credencial", "246810"}})).status);

    // A pre-authorisation decided automatically after the configured delay.
    sim->settings(R"({"approvalDelayMs": 100})");
    auto prep = object(call("POST", "/kms/rest/v1/chaves/c-otp-k2/autorizacoes?acao=aguardar", kOperation).body);
    // The seed and nonce handed out with the waiting request must be sent back to collect the
    // token.
    Headers seedNonce = with(kAlice, {{"kms_seed", prep->getValue<std::string>("seed")},
                                      {"kms_nonce", prep->getValue<std::string>("nonce")}});
    // The question waits on the service while the 100 ms pass, so the token arrives in this one
    // answer without repeated requests.
    auto token = call("GET", "/kms/rest/v1/autorizacoes/" + prep->getValue<std::string>("uuidPreAutorizacao") + "?timeout=10",
                      {}, seedNonce);
    ASSERT_EQ(200, token.status);
    Headers tokenCred = with(kAlice, {{"kms_credencial_tipo", "TOKEN"},
                                      {"kms_credencial", object(token.body)->getValue<std::string>("token")}});
    EXPECT_EQ(200, call("POST", "/kms/rest/v1/chaves/c-otp-k2/assinaturas", signingBody(kHash), tokenCred).status);
    // A token issued for one key does not serve another key of the same compartment. One of its
    // two uses is left, so this is about the key, not the count.
    EXPECT_EQ("KMS-ERR209", codeOf(call("POST", "/kms/rest/v1/chaves/c-otp-k3/assinaturas", signingBody(kHash), tokenCred)));
}

// Walks the chunks, checks each CRC and inflates the image data.
void expectValidPng(const std::string& png)
{
    // ASSERT returns from this function only; the calling test goes on after a failure here. The
    // size check comes first because the next lines read the first eight bytes.
    ASSERT_GT(png.size(), 8u);
    ASSERT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), png.substr(0, 8));
    // PNG numbers have the most significant byte first. Going through unsigned char keeps a byte
    // of 0x80 or more from being widened as a negative number and spoiling the higher bits.
    auto be32 = [&](size_t at) {
        return (unsigned(static_cast<unsigned char>(png[at])) << 24) | (unsigned(static_cast<unsigned char>(png[at + 1])) << 16) |
               (unsigned(static_cast<unsigned char>(png[at + 2])) << 8) | unsigned(static_cast<unsigned char>(png[at + 3]));
    };
    unsigned width = 0, height = 0;
    std::string idat, last;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so 12 bytes more than
    // its data. An IHDR with 13 bytes of data at offset 8 puts the next chunk at 8 + 12 + 13 = 33.
    for (size_t at = 8; at + 12 <= png.size();) {
        unsigned len = be32(at);
        // The length comes from the file, so it is checked before the data and the CRC behind it
        // are read.
        ASSERT_LE(at + 12 + len, png.size());
        std::string type = png.substr(at + 4, 4), data = png.substr(at + 8, len);
        Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
        // The CRC covers the type and the data but not the length field.
        crc.update(type + data);
        EXPECT_EQ(crc.checksum(), be32(at + 8 + len)) << type;
        if (type == "IHDR") {
            // Width and height are the first two numbers of the IHDR data, which begins 8 bytes
            // into the chunk.
            width = be32(at + 8);
            height = be32(at + 12);
        }
        // The image may be split over several IDAT chunks that form one zlib stream, so they are
        // joined before inflating.
        if (type == "IDAT")
            idat += data;
        last = type;
        at += 12 + len;
    }
    // Also fails for a file cut off between two chunks, where the CRC of each chunk read would
    // still match.
    EXPECT_EQ("IEND", last);
    std::istringstream in(idat);
    Poco::InflatingInputStream inflate(in, Poco::InflatingStreamBuf::STREAM_ZLIB);
    std::string raw(std::istreambuf_iterator<char>(inflate), {});
    // Holds for one byte per pixel without interlacing: an image 33 wide and 33 high inflates to
    // 33 * 34 = 1122 bytes.
    EXPECT_EQ(size_t(height) * (width + 1), raw.size()); // one filter byte per greyscale row
}

TEST_F(KmsSimTest, QrCodeRequestsAnswerValidPng)
{
    for (const std::string path : {"/kms/rest/v1/chaves/c-otp-k1/assinaturas?acao=qrcode",
                                   "/kms/rest/v1/chaves/c-otp-k1/autorizacoes?acao=qrcode"}) {
        SCOPED_TRACE(path);
        // The two routes take different bodies: a signature needs hashes, a pre-authorisation
        // needs the operation and its number of uses.
        auto r = call("POST", path, path.find("assinaturas") != std::string::npos ? signingBody(kHash) : kOperation);
        ASSERT_EQ(200, r.status);
        EXPECT_EQ("image/png", r.contentType);
        expectValidPng(r.body);
    }
}

TEST_F(KmsSimTest, HsmCertificateVerifiesAgainstTheFiveCas)
{
    // Needs no bearer: the HSM is named in the idHsm header, and leaving that out gives KMS-ERR202
    // below.
    auto r = call("GET", "/kms/rest/v1/obter-certificado-hsm", {}, {{"idHsm", "HSM-SIM-01"}});
    ASSERT_EQ(200, r.status);
    Qor::Test::writeFile(tmp("hsm.der"), unb64(object(r.body)->getObject("certificadoHsm")->getValue<std::string>("encoded")));
    // grep -c prints the count followed by a line break, which is why the expected text has one.
    EXPECT_EQ("5\n", Qor::Test::capture("grep -c 'BEGIN CERTIFICATE' " + sim->hsmCaFile()));
    EXPECT_EQ(0, Qor::Test::run("openssl x509 -inform DER -in " + tmp("hsm.der") + " -out " + tmp("hsm.pem") +
                                " && openssl verify -CAfile " + sim->hsmCaFile() + " " + tmp("hsm.pem") + " >/dev/null"));
    EXPECT_EQ("KMS-ERR202", codeOf(call("GET", "/kms/rest/v1/obter-certificado-hsm", {}, {})));
}

TEST_F(KmsSimTest, KeyGenerationAnswersAVerifiableRequest)
{
    auto r = call("POST", "/kms/rest/v1/compartimentos/c-pin/chaves?modo=pkcs10",
                  R"({"algoritmo":"RSA","algoritmoHash":"SHA256","dadosRequisicao":{"CN":"Nova","OU":["TI"]},"identificador":"nova","tamanho":"2048"})",
                  with(kAlice, pin("918273")));
    ASSERT_EQ(200, r.status) << r.body;
    auto key = object(r.body);
    // A new key has a certificate request but no certificate yet, so code that lists keys must
    // cope with "certificado" being absent.
    EXPECT_FALSE(key->has("certificado"));
    Qor::Test::writeFile(tmp("req.der"), unb64(key->getValue<std::string>("requisicao")));
    // openssl reports the check of the request's signature on standard error, hence 2>&1. The name
    // is searched for as openssl prints it, spaces included.
    EXPECT_NE(std::string::npos, Qor::Test::capture("openssl req -inform DER -in " + tmp("req.der") +
                                                    " -verify -noout -subject 2>&1").find("CN = Nova"));
    // The size travels as a JSON text; a number is refused.
    EXPECT_EQ(400, call("POST", "/kms/rest/v1/compartimentos/c-pin/chaves?modo=pkcs10",
                        R"({"algoritmo":"RSA","algoritmoHash":"SHA256","dadosRequisicao":{"CN":"X"},"identificador":"x","tamanho":2048})",
                        with(kAlice, pin("918273"))).status);
}

TEST_F(KmsSimTest, LogNamesEachRequestAndNoSecret)
{
    // One request with a PIN and one with a password, so both kinds of secret have passed through
    // the service before the log is read.
    call("POST", "/kms/rest/v1/chaves/k-pin/assinaturas", signingBody(kHash), with(kAlice, pin("918273")));
    call("POST", kTokenPath, "grant_type=password&username=alice&password=s3cret-senha&client_id=keyhub-tests", kForm);
    std::string log = Qor::Test::readFile(sim->logFile());
    EXPECT_NE(std::string::npos, log.find("POST /kms/rest/v1/chaves/k-pin/assinaturas 200"));
    EXPECT_NE(std::string::npos, log.find("POST " + kTokenPath + " 200"));
    // The PIN is looked for both as typed and in the Base64 form sent in the header, since a log
    // of raw headers would show only the second. The hash to be signed counts as a secret too.
    for (const std::string& secret : std::vector<std::string>{"918273", b64("918273"), "tok-alice", "s3cret-senha", kHash})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

} // namespace

namespace {

TEST_F(KmsSimTest, PhoneLoginLinksAndOlderEnvelope)
{
    // The desktop has no token yet, so the login steps are sent without a bearer.
    auto start = object(call("POST", "/kms/rest/v1/public/login", R"({"appName":"keydesk"})", {}).body);
    std::string uuid = start->getValue<std::string>("uuid");
    EXPECT_NE(std::string::npos, start->getValue<std::string>("url").find(uuid));
    // obterToken=false only reads the login request, as the phone would to show which application
    // is asking.
    EXPECT_EQ("keydesk", object(call("GET", "/kms/rest/v1/login/" + uuid + "?obterToken=false", {}, {}).body)
                             ->getValue<std::string>("appName"));
    // The phone approves by handing over a token of its own account, which ties the login to
    // Alice. The desktop then collects a token with obterToken=true.
    EXPECT_EQ(200, call("PUT", "/kms/rest/v1/login/" + uuid, R"({"tokenCloud":"tok-alice"})", {}).status);
    auto approved = object(call("GET", "/kms/rest/v1/login/" + uuid + "?obterToken=true", {}, {}).body);
    EXPECT_EQ(200, call("GET", "/kms/rest/v1/compartimentos", {},
                        {{"authorization", "Bearer " + approved->getValue<std::string>("token")}}).status);

    auto links = object(call("GET", "/kms/rest/v1/linkGerenciador?customizacao=padrao", {}, {}).body);
    EXPECT_FALSE(links->getValue<std::string>("version").empty());
    EXPECT_TRUE(links->getObject("links")->has("windows_64"));

    // A member without the braces round it, to be pasted into the two bodies below, which must
    // supply the braces and commas.
    const std::string compartment = R"("compartimento":{"identificadorCompartimento":"celular","tipoCompartimento":"OTP"})";
    auto notified = object(call("POST", "/kms/rest/v1/notificar/enviar-mensagem",
                                R"({"collapse_key":"",)" + compartment +
                                    R"(,"semantica":{"parametros":[],"tipo":"REMOVER_TOKEN_PRE_AUTORIZACAO"}})").body);
    EXPECT_TRUE(notified->getValue<bool>("sucesso"));
    EXPECT_FALSE(notified->getValue<std::string>("collapse_key").empty());

    struct Case {
        const char* otp;
        Headers headers;
        // The older route refuses inside its envelope: the key is in statusRetorno.chave, and
        // there is no "codigoErro" to read with codeOf.
        const char* failureKey; // empty: success
    } cases[] = {
        {"246810", kAlice, ""},
        {"000000", kAlice, "kms.erro.autenticacao.otp"},
        {"246810", {{"authorization", "Bearer nada"}}, "kms.erro.cliente.token.invalido"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.otp);
        auto r = call("POST", "/kms/rest/auditar-dispositivo",
                      "{" + compartment + R"(,"otp":{"@class":"Otp","tipo":"OTP","valor":")" + c.otp +
                          R"("},"tipoImagem":"PNG"})", c.headers);
        auto o = object(r.body);
        if (!*c.failureKey) {
            // Stops on a refusal, whose body has no "qrcode" to read in the lines below.
            ASSERT_TRUE(o->getValue<bool>("sucesso")) << r.body;
            EXPECT_EQ("PNG", o->getObject("qrcode")->getValue<std::string>("tipoImagem"));
            // Here the image is Base64 inside the JSON, unlike the qrcode actions of the newer
            // routes, which answer with the PNG itself.
            expectValidPng(unb64(o->getObject("qrcode")->getValue<std::string>("data")));
        } else {
            EXPECT_FALSE(o->getValue<bool>("sucesso"));
            EXPECT_EQ(c.failureKey, o->getObject("statusRetorno")->getValue<std::string>("chave"));
            EXPECT_TRUE(o->getObject("statusRetorno")->getObject("excecao")->has("@class"));
        }
    }
}

} // namespace
