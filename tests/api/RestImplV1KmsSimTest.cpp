/*
 * Runs the REST client against a simulated KMS, so that paths, headers and JSON are checked by
 * something that answers them. The seed describes one account, and the fixture builds a client for
 * the simulator before each test. The helpers lista and assina send requests through
 * Interno::Quadro, below the public calls, so errors arrive as the status and code handling throws
 * them. The tests then parse the answers into the model or check the exception class.
 */
#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/API/Credenciais/OTP.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/ParserJson.h>
#include <Qor/KMS/API/restImplV1.h>

#include "restImplV1Interno.h"

#include "KmsSimClient.h"

#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

namespace API = Qor::KMS::API;
namespace Interno = Qor::KMS::API::interno;
namespace Cred = Qor::KMS::API::Credenciais;
using Rest = API::KMSService::impl::restImplV1;
using Tipo = Cred::Credencial::Tipo;

namespace {

// One account with a PIN and a PSC compartment; the PIN compartment holds a free key and one
// restricted to a web domain.
const char* const semente = R"({"accounts": [{
    "username": "ana", "accessToken": "tok-ana",
    "compartments": [
        {"uuid": "c-pin", "identificador": "Pessoal", "tipo": "PIN", "pin": "1234",
         "titular": {"nome": "Ana", "cpfCnpj": "11122233344"},
         "keys": [{"uuid": "k-livre", "identificador": "livre"},
                  {"uuid": "k-restrita", "identificador": "restrita",
                   "politicaRestricao": {"dominios": ["a.example"], "produto": "Portal A",
                                         "validade": "2030-01-01T00:00:00-03:00"}}]},
        {"uuid": "c-psc", "identificador": "Empresa", "tipo": "PSC", "pin": "4321",
         "otp": "654321", "keys": [{"uuid": "k-psc", "identificador": "psc"}]}]}]})";

// The seed is a template argument of the suite, and sim, used in SetUp, is inherited from it. The
// uuids, PINs and token in the tests must match the seed text.
class RestImplV1KmsSimTest : public Qor::Test::KmsSimSuite<semente> {
protected:
    void SetUp() override
    {
        rest = Qor::Test::kmsSimRest(*sim);
    }

    // Fetches one list and writes the service's total count through the reference. The extract
    // demands a JSON array, so any other answer ends in a Poco exception. The status is not looked
    // at, because a bad one has already thrown.
    Poco::JSON::Array::Ptr lista(const std::string& path, const API::AutenticacaoQOrCloud& a, int& total)
    {
        Rest::Cabecalhos headers;
        std::int32_t status = 0;
        return Interno::Quadro(*rest)
            .doRequestWithTotalCount(path, Poco::JSON::Object(), headers, a, "GET", &status, &total)
            .extract<Poco::JSON::Array::Ptr>();
    }

    // Signs one SHA-256 hash with the credential's headers under the kind's base path.
    Poco::Dynamic::Var assina(const API::Compartimento& compartimento, const std::string& chave,
                              const Cred::Credencial& credencial)
    {
        Rest::Cabecalhos headers;
        // Must come before the request, as this call is what puts the credential into the headers;
        // the body carries none of it.
        Interno::addKMSCredentialInHeader(compartimento, headers, credencial, nullptr, ana);
        Poco::JSON::Object corpo;
        corpo.set("aplicacao", "teste");
        corpo.set("descricao", "assinatura de teste");
        // Sent as the string "false", not as a JSON boolean.
        corpo.set("codificarAlgoritmo", "false");
        Poco::JSON::Object::Ptr hash = new Poco::JSON::Object();
        hash->set("algoritmo", "SHA256");
        Poco::JSON::Array::Ptr valores = new Poco::JSON::Array();
        // Gives 43 letters A and one "=", a valid Base64 text: 43 times 6 is 258 bits, which is 32
        // bytes and 2 spare bits. That is the length of a SHA-256 hash, with all bytes zero.
        valores->add(std::string(44, 'A').replace(43, 1, "="));
        hash->set("valores", valores);
        Poco::JSON::Array::Ptr hashes = new Poco::JSON::Array();
        hashes->add(hash);
        corpo.set("hashes", hashes);
        std::int32_t status = 0;
        // The credential's kind picks the base path, so a PIN and a PSC credential may go to
        // different places. The key id passes through segmento to stay a single path segment.
        const std::string path = Interno::basePath(credencial.getTipo()) + "chaves/"
                                 + Interno::segmento(chave) + "/assinaturas";
        return Interno::Quadro(*rest).doRequest(path, corpo, headers, ana, "POST", &status, 0);
    }

    const API::AutenticacaoQOrCloud ana{"tok-ana", "", 3600};
    std::shared_ptr<Rest> rest;
};

} // namespace

// Relies on the order of the seed: index 0 is the PIN compartment and its free key, index 1 the
// PSC compartment and the restricted key.
TEST_F(RestImplV1KmsSimTest, ServiceListingsParseIntoTheModel)
{
    int total = 0;
    const auto compartimentos =
        lista("/kms/rest/v1/compartimentos?estendido=FALSE&permissoes=TRUE", ana, total);
    EXPECT_EQ(total, 2);
    ASSERT_EQ(compartimentos->size(), 2u);
    const auto pin = API::ParserJson::processaCompartimento(compartimentos->getObject(0));
    EXPECT_EQ(pin->getUuid(), "c-pin");
    EXPECT_EQ(pin->getTipo(), Tipo::PIN);
    EXPECT_EQ(pin->getTitularNome(), "Ana");
    EXPECT_EQ(API::ParserJson::processaCompartimento(compartimentos->getObject(1))->getTipo(), Tipo::PSC);

    const auto chaves = lista("/kms/rest/v1/compartimentos/" + Interno::segmento("c-pin") + "/chaves", ana, total);
    ASSERT_EQ(chaves->size(), 2u);
    const auto livre = API::ParserJson::processaChave(chaves->getObject(0));
    EXPECT_EQ(livre->getUuid(), "k-livre");
    EXPECT_TRUE(livre->isHabilitado());
    // Fatal, because the chain is read through this pointer on the next line.
    ASSERT_TRUE(livre->getCertificado());
    EXPECT_FALSE(livre->getCertificado()->getCadeia().empty());
    EXPECT_GT(livre->tamanhoModulo(), 0);

    const auto restrita = API::ParserJson::processaChave(chaves->getObject(1));
    EXPECT_TRUE(restrita->possuiRestricaoUso());
    EXPECT_EQ(restrita->getProdutoRestricaoUso(), "Portal A");
    EXPECT_FALSE(restrita->isHabilitado());
    EXPECT_FALSE(restrita->getCertificado());
    // The seed's validity is midnight at offset -03:00, which is 03:00 UTC. So the expected value
    // is 2030-01-01T00:00:00Z, 1893456000, plus three hours, 10800 seconds. Ignoring the offset
    // would give a value 10800 too small.
    EXPECT_EQ(restrita->getValidadeVinculo(), 1893456000 + 10800);
}

TEST_F(RestImplV1KmsSimTest, ServiceErrorsArriveAsTheirClasses)
{
    int total = 0;
    const API::AutenticacaoQOrCloud intrusa{"tok-falso", "", 3600};
    // Names a general token class, since EXPECT_THROW also accepts classes derived from it.
    EXPECT_THROW(lista("/kms/rest/v1/compartimentos", intrusa, total), API::ExcecaoPortalToken);
    // The slashes must be escaped by segmento. Sent raw, the ".." could lead back to c-pin, which
    // exists, and the listing would succeed instead of giving a 404.
    EXPECT_THROW(lista("/kms/rest/v1/compartimentos/" + Interno::segmento("c-nenhum/../c-pin") + "/chaves",
                       ana, total),
                 API::ExcecaoEntidadeNaoEncontrada404);
}

// Signs for real with both kinds of credential, so a misnamed or badly encoded header shows up as
// a refusal. The order counts: the wrong PIN comes after a success, and one failure leaves two
// attempts.
TEST_F(RestImplV1KmsSimTest, CredentialHeadersAreWhatTheServiceReads)
{
    const API::Compartimento pin("c-pin", "Pessoal", "HSM-SIM-01", "", "", "", "", Tipo::PIN, {});
    const API::Compartimento psc("c-psc", "Empresa", "HSM-SIM-01", "", "", "", "", Tipo::PSC, {});

    EXPECT_NO_THROW(assina(pin, "k-livre", Cred::PIN("1234")));
    EXPECT_NO_THROW(assina(psc, "k-psc", Cred::CredencialPSC(Cred::PIN("4321"), Cred::OTP("654321"))));
    try {
        assina(pin, "k-livre", Cred::PIN("0000"));
        FAIL();
    } catch (const API::ExcecaoAutenticacaoPin& e) {
        EXPECT_EQ(e.tentativasRestantes(), 2);
        // The date is chosen by the simulator, so only its presence is checked.
        EXPECT_FALSE(e.dataAlteracao().empty());
        EXPECT_EQ(e.key(), "kms.erro.autenticacao.pin");
    }
    EXPECT_NO_THROW(assina(pin, "k-livre", Cred::PIN("1234"))); // attempts back to full
}

// Uses the public call and not Quadro, and passes the token directly instead of the ana object.
TEST_F(RestImplV1KmsSimTest, ErrorReportGoesThroughTheLegacyEnvelope)
{
    EXPECT_NO_THROW(rest->enviarRelatorioErro("relatório de teste", "tok-ana"));
}
