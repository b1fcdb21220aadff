/*
 * Feeds small JSON texts to the static functions of ParserJson and checks the objects they return,
 * the exceptions they throw and the warnings they log. The texts are built in layers: a
 * certificate member goes into a key object, which is parsed by Poco before ParserJson sees it, so
 * a failure expected from ParserJson is never a syntax error. Table-driven tests attach a
 * LogCapture to the logger of the function under test before the call and detach it before reading
 * the lines.
 */
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/ParserJson.h>
#include <Qor/KMS/Util.h>

#include "LogCapture.h"
#include "TestPki.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace API = Qor::KMS::API;
using API::ParserJson;
using Qor::KMS::Util;
using Qor::Test::CertSpec;
using Qor::Test::TestKey;
using Qor::Test::TestPki;

namespace {

// The returned Ptr shares ownership of the object, which therefore outlives the temporary parser.
// A text whose top level is not an object fails in extract, before ParserJson is reached.
Poco::JSON::Object::Ptr json(const std::string& texto)
{
    return Poco::JSON::Parser().parse(texto).extract<Poco::JSON::Object::Ptr>();
}

// The two permissions differ in every member, so the checks by index also show that the list order
// is kept.
const char* const compartimentoCompleto = R"({
    "uuid": "c-1", "identificador": "Compartimento", "hsm": "hsm-1", "tipo": "PSC",
    "titular": {"nome": "Fulana", "cpfCnpj": "123"},
    "vinculo": {"razaoSocial": "Empresa", "cnpj": "456"},
    "permissoes": [{"allowed": true, "type": "produto", "value": "a"},
                   {"allowed": false, "type": "dominio", "value": "b.example"}]})";

// A key object around the given members.
std::string chave(const std::string& membros)
{
    // The comma is added only when there is something after it: an empty text gives an object with
    // just identificador and uuid. The members must come without a leading or trailing comma.
    return R"({"identificador": "Chave", "uuid": "k-1")" + (membros.empty() ? "" : ", " + membros)
           + "}";
}

// Gives a bare "certificado" member, not a whole object, so it has to be wrapped by chave. The
// leaf goes in "encoded" and its issuer alone in "cadeia", hence the chain size of 1 expected
// later.
std::string certificadoJson()
{
    // The lambda runs on the first call only; later calls reuse the same two certificates instead
    // of issuing new ones.
    static const std::string texto = [] {
        CertSpec specRaiz;
        specRaiz.subject = {{"CN", "Raiz"}};
        specRaiz.ca = true;
        CertSpec specFolha;
        specFolha.subject = {{"CN", "Folha"}};
        const auto raiz = TestPki::selfSigned(specRaiz);
        const auto folha = TestPki::issue(raiz, specFolha);
        return R"("certificado": {"encoded": ")" + Util::base64Encoder(folha.der())
               + R"(", "cadeia": [")" + Util::base64Encoder(raiz.der()) + R"("]})";
    }();
    return texto;
}

// Matches part of a line, so an expected warning may leave out its prefix or stop before a value
// that varies.
bool contem(const std::vector<std::string>& linhas, const std::string& texto)
{
    return std::any_of(linhas.begin(), linhas.end(),
                       [&](const std::string& l) { return l.find(texto) != std::string::npos; });
}

} // namespace

TEST(ParserJsonTest, CompartmentWithEveryMember)
{
    const auto c = ParserJson::processaCompartimento(json(compartimentoCompleto));
    EXPECT_EQ(c->getUuid(), "c-1");
    EXPECT_EQ(c->getIdentificador(), "Compartimento");
    EXPECT_EQ(c->getHsm(), "hsm-1");
    EXPECT_EQ(c->getTipo(), API::Credenciais::Credencial::PSC);
    EXPECT_EQ(c->getTitularNome(), "Fulana");
    EXPECT_EQ(c->getTitularCpfCnpj(), "123");
    EXPECT_EQ(c->getVinculoRazaoSocial(), "Empresa");
    EXPECT_EQ(c->getVinculoCnpj(), "456");
    ASSERT_EQ(c->getRestricoes().size(), 2u);
    EXPECT_TRUE(c->getRestricoes()[0].allowed);
    EXPECT_EQ(c->getRestricoes()[1].type, "dominio");
    EXPECT_EQ(c->getRestricoes()[1].value, "b.example");
    EXPECT_TRUE(c->getChaves().empty());

    // A null titular counts as absent, and vinculo and permissoes may be missing altogether. The
    // type "NADA" is accepted as INDEFINIDO, unlike "PUK" in the next test, which throws.
    const auto minimo = ParserJson::processaCompartimento(json(
        R"({"uuid": "c", "identificador": "i", "hsm": "h", "tipo": "NADA", "titular": null})"));
    EXPECT_EQ(minimo->getTipo(), API::Credenciais::Credencial::INDEFINIDO);
    EXPECT_EQ(minimo->getTitularNome(), "");
    EXPECT_TRUE(minimo->getRestricoes().empty());
}

TEST(ParserJsonTest, CompartmentMembersMissingOrMistypedFailTheParse)
{
    struct Caso {
        const char* texto;
        std::function<void()> espera;
    };
    auto falha = [](const char* texto) { return ParserJson::processaCompartimento(json(texto)); };
    // A missing hsm and a null one fail with the same exception.
    EXPECT_THROW(falha(R"({"uuid": "c", "identificador": "i", "tipo": "PIN"})"),
                 Poco::InvalidAccessException);
    EXPECT_THROW(falha(R"({"uuid": "c", "identificador": "i", "hsm": null, "tipo": "PIN"})"),
                 Poco::InvalidAccessException);
    // Numbers are not converted to text here, unlike chavePublica of a key.
    EXPECT_THROW(falha(R"({"uuid": 7, "identificador": "i", "hsm": "h", "tipo": "PIN"})"),
                 Poco::BadCastException);
    // A text where an object is expected gives NullPointerException, not the BadCastException of a
    // mistyped scalar; the same holds for a list element that is not an object.
    EXPECT_THROW(falha(R"({"uuid": "c", "identificador": "i", "hsm": "h", "tipo": "PIN",
                           "titular": "Fulana"})"),
                 Poco::NullPointerException);
    EXPECT_THROW(falha(R"({"uuid": "c", "identificador": "i", "hsm": "h", "tipo": "PIN",
                           "titular": {"nome": 5}})"),
                 Poco::BadCastException);
    EXPECT_THROW(falha(R"({"uuid": "c", "identificador": "i", "hsm": "h", "tipo": "PIN",
                           "permissoes": {"allowed": true}})"),
                 Poco::BadCastException);
    // The text "true" is not taken as a boolean, and in the next case a missing "allowed" has no
    // default: a permission is never guessed.
    EXPECT_THROW(falha(R"({"uuid": "c", "identificador": "i", "hsm": "h", "tipo": "PIN",
                           "permissoes": [{"allowed": "true", "type": "t", "value": "v"}]})"),
                 Poco::BadCastException);
    EXPECT_THROW(falha(R"({"uuid": "c", "identificador": "i", "hsm": "h", "tipo": "PIN",
                           "permissoes": [{"type": "t", "value": "v"}]})"),
                 Poco::InvalidAccessException);
    EXPECT_THROW(falha(R"({"uuid": "c", "identificador": "i", "hsm": "h", "tipo": "PIN",
                           "permissoes": ["x"]})"),
                 Poco::NullPointerException);
    EXPECT_THROW(falha(R"({"uuid": "c", "identificador": "i", "hsm": "h", "tipo": "PUK"})"),
                 API::ExcecaoCredencialNaoSuportada);
}

TEST(ParserJsonTest, KeyWithCertificateAndBothPublicKeyForms)
{
    const TestKey rsa = TestKey::cached();
    // The same key is given once as SubjectPublicKeyInfo and once as PKCS#1; both must end up
    // stored as PKCS#1.
    for (const auto& der : {rsa.spkiDer(), rsa.pkcs1Der()}) {
        const auto k = ParserJson::processaChave(json(chave(
            R"("chavePublica": ")" + Util::base64Encoder(der) + R"(", )" + certificadoJson())));
        EXPECT_EQ(k->getUuid(), "k-1");
        EXPECT_EQ(k->getIdentificador(), "Chave");
        EXPECT_EQ(k->getChavePublica(), rsa.pkcs1Der());
        EXPECT_TRUE(k->isHabilitado());
        EXPECT_FALSE(k->possuiRestricaoUso());
        ASSERT_TRUE(k->getCertificado());
        EXPECT_EQ(k->getCertificado()->getCadeia().size(), 1u);
        // Parsing a key alone does not link it to a compartment.
        EXPECT_FALSE(k->getCompartimento());
    }
    // No certificate: disabled even without restriction.
    EXPECT_FALSE(ParserJson::processaChave(json(chave("")))->isHabilitado());
    // A number as public key is read as its decimal text, which is no key.
    EXPECT_THROW(ParserJson::processaChave(json(chave(R"("chavePublica": 12345678)"))),
                 Qor::ExcecaoApi);
    // Four characters is a valid Base64 length, so it is the alphabet that makes this one fail.
    EXPECT_THROW(ParserJson::processaChave(json(chave(R"("chavePublica": "@@@@")"))),
                 Poco::DataFormatException);
    EXPECT_THROW(ParserJson::processaChave(json(R"({"identificador": "Chave"})")),
                 Poco::InvalidAccessException);
    // Once certificado is present its "encoded" member is required.
    EXPECT_THROW(ParserJson::processaChave(json(chave(R"("certificado": {"cadeia": []})"))),
                 Poco::InvalidAccessException);
    // "AAAA" decodes to three zero bytes, so the Base64 step passes and the failure comes from
    // reading the certificate.
    EXPECT_THROW(ParserJson::processaChave(json(chave(R"("certificado": {"encoded": "AAAA"})"))),
                 API::ExcecaoCertificado);
}

TEST(ParserJsonTest, UsageRestrictionDropsTheCertificate)
{
    struct Caso {
        const char* nome;
        // The whole member, name included, or empty to leave it out of the key.
        std::string politica;
        bool restrita;
        // Expected product, which stays empty for an unrestricted key even when the JSON names
        // one.
        const char* produto;
        const char* aviso; // a warning line that must appear, or nullptr
    };
    // A non-empty dominios list is what restricts a key: [{}] does so although its element is no
    // domain name, while a product without domains does not.
    const Caso casos[] = {
        {"sem politica", "", false, "", nullptr},
        {"politica nula", R"("politicaRestricao": null)", false, "", nullptr},
        {"dominios vazios", R"("politicaRestricao": {"dominios": [], "produto": "P"})", false, "",
         nullptr},
        {"sem dominios", R"("politicaRestricao": {"produto": "P"})", false, "", nullptr},
        {"dominio e produto", R"("politicaRestricao": {"dominios": ["a.example"], "produto": "P"})",
         true, "P", nullptr},
        {"produto numero", R"("politicaRestricao": {"dominios": [{}], "produto": 5})", true, "",
         "produto da política não é texto; ignorado. A chave segue restrita, com o texto genérico."},
        // Shapes the service sends for keys without restriction: the key stays usable.
        {"politica texto", R"("politicaRestricao": "dominios=a.example")", false, "", nullptr},
        {"politica numero", R"("politicaRestricao": 7)", false, "",
         "politicaRestricao não é objeto; chave tratada como sem restrição. chave=k-1"},
        {"dominios texto", R"("politicaRestricao": {"dominios": "a.example"})", false, "",
         "dominios da política não é lista; chave tratada como sem restrição. chave=k-1"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Two loggers are captured because the policy warnings and the discarded-certificate
        // warning come from different functions.
        Poco::AutoPtr<Qor::Test::LogCapture> log(
            new Qor::Test::LogCapture("Qor::KMS::API::ParserJson::derivaRestricaoDeUso"));
        Poco::AutoPtr<Qor::Test::LogCapture> logChave(
            new Qor::Test::LogCapture("Qor::KMS::API::ParserJson::processaChave"));
        const std::string membros =
            caso.politica.empty() ? certificadoJson() : caso.politica + ", " + certificadoJson();
        const auto k = ParserJson::processaChave(json(chave(membros)));
        log->detach();
        logChave->detach();
        EXPECT_EQ(k->possuiRestricaoUso(), caso.restrita);
        EXPECT_EQ(k->getProdutoRestricaoUso(), caso.produto);
        // Every case carries a valid certificate, so a disabled key or a missing certificate can
        // only come from the restriction.
        EXPECT_EQ(k->isHabilitado(), !caso.restrita);
        EXPECT_EQ(static_cast<bool>(k->getCertificado()), !caso.restrita);
        if (caso.aviso != nullptr) {
            EXPECT_TRUE(contem(log->lines(), caso.aviso));
        } else if (!caso.restrita) {
            // A policy that is plain text is ignored silently, while a number in its place is
            // warned about.
            EXPECT_TRUE(log->lines().empty());
        }
        if (caso.restrita) {
            // The expected text stops at the opening quote of the product, so it fits both "P" and
            // the empty one.
            EXPECT_TRUE(contem(logChave->lines(),
                               "[KMSService][restricaoDeUso] Certificado descartado por restrição "
                               "de uso; não será persistido nem injetado. chave=k-1 produto='"));
        }
    }
}

TEST(ParserJsonTest, PlanLinkValidity)
{
    // Seconds since the epoch. Midnight at -03:00 is 03:00 UTC, hence the 10800 added in the
    // second case, where the quarter second is dropped; 02:00 at +02:00 is midnight UTC again.
    const std::int64_t jan2030 = 1893456000; // 2030-01-01T00:00:00Z
    struct Caso {
        const char* nome;
        std::string politica;
        // Zero means no usable validity, which is why the epoch itself, though well formed, is
        // expected to be reported as unreadable.
        std::int64_t esperado;
        const char* aviso;
    };
    const Caso casos[] = {
        {"Z", R"({"validade": "2030-01-01T00:00:00Z"})", jan2030, nullptr},
        {"-03:00 com fracao", R"({"validade": "2030-01-01T00:00:00.250-03:00"})", jan2030 + 10800,
         nullptr},
        {"+02:00", R"({"validade": "2030-01-01T02:00:00+02:00"})", jan2030, nullptr},
        {"epoca", R"({"validade": "1970-01-01T00:00:00Z"})", 0,
         "[KMSService][vinculoPolitica] validade ilegível; ignorada. chave=k-1 valor='1970-01-01T00:00:00Z'"},
        {"texto", R"({"validade": "amanhã"})", 0, "validade ilegível; ignorada. chave=k-1"},
        {"numero", R"({"validade": 1893456000})", 0,
         "[KMSService][vinculoPolitica] validade não é texto; ignorada. chave=k-1"},
        {"nula", R"({"validade": null})", 0, nullptr},
        {"politica texto", R"("x")", 0, nullptr},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        Poco::AutoPtr<Qor::Test::LogCapture> log(
            new Qor::Test::LogCapture("Qor::KMS::API::ParserJson::derivaValidadeVinculo"));
        // Here politica is only the value of the member, unlike in the restriction test.
        const auto objeto = json(chave(R"("politicaRestricao": )" + caso.politica));
        EXPECT_EQ(ParserJson::derivaValidadeVinculo(objeto), caso.esperado);
        // The full parse must carry the same value as the direct call.
        EXPECT_EQ(ParserJson::processaChave(objeto)->getValidadeVinculo(), caso.esperado);
        log->detach();
        if (caso.aviso != nullptr) {
            EXPECT_TRUE(contem(log->lines(), caso.aviso));
        } else {
            EXPECT_TRUE(log->lines().empty());
        }
    }
    // A null object yields 0 instead of throwing.
    EXPECT_EQ(ParserJson::derivaValidadeVinculo(nullptr), 0);
}

// Line breaks between groups are skipped, but padding must be exact and last: "QQ" lacks it and
// "QQ==QUJD" has data after it.
TEST(ParserJsonTest, Base64ValuesAreReadAsText)
{
    EXPECT_EQ(ParserJson::processaBase64(Poco::Dynamic::Var("AQID")),
              (std::vector<unsigned char>{1, 2, 3}));
    // An empty Var is an error, whereas an empty text below decodes to no bytes.
    EXPECT_THROW(ParserJson::processaBase64(Poco::Dynamic::Var()), Poco::InvalidAccessException);
    EXPECT_EQ(ParserJson::processaBase64(Poco::Dynamic::Var("QUJD\r\nRA==")),
              (std::vector<unsigned char>{'A', 'B', 'C', 'D'}));
    EXPECT_EQ(ParserJson::processaBase64(Poco::Dynamic::Var("")), std::vector<unsigned char>());
    // Values that a lenient decoder would cut short, pad out or read past.
    for (const char* texto : {"A*B=", "QUJDR", "QQ=A", "====", "QQ==QUJD", "QQ", "Q==="})
        EXPECT_THROW(ParserJson::processaBase64(Poco::Dynamic::Var(texto)), Poco::DataFormatException)
            << texto;
}
