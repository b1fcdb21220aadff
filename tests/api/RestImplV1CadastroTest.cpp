// Listing, key creation and import, PIN/PUK, phone login, manager links and the HSM certificate,
// end to end against the local KMS service.
#include <Qor/KMS/API/CertificadoHsm.h>
#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/API/Credenciais/OTP.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/restImplV1.h>

#include "restImplV1Interno.h"
#include <Qor/KMS/Util.h>

#include "KmsSimClient.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "TestPkcs12.h"
#include "TestPki.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace API = Qor::KMS::API;
namespace Interno = Qor::KMS::API::interno;
namespace Cred = Qor::KMS::API::Credenciais;
using Rest = API::KMSService::impl::restImplV1;
using Tipo = Cred::Credencial::Tipo;
using Qor::Test::TestPki;

namespace {

// Handed to the implementation in SetUp as its own application name. The phone login test relies
// on it: a login requested with an empty name must come back under this text.
const char* const aplicacao = "Certificados_AppDesktop_teste";

// Compartments in listing order; the status filter keeps c-pag, c-psc, c-pin, c-segredos and
// c-bloq. c-pag holds twelve numbered keys for paging.
const char* const semente = R"({
  "settings": {"manager": {"version": "4.2.0",
               "links": {"windows_64": "https://dl.example/w64", "windows_32": "https://dl.example/w32"}}},
  "accounts": [{"username": "ana", "accessToken": "tok-ana", "compartments": [
    {"uuid": "c-pag", "identificador": "Paginas", "tipo": "PIN", "pin": "1234",
     "permissoes": [{"allowed": true, "type": "DOMINIO", "value": "a.example"}],
     "keyCount": 12, "keyCountBits": 1024, "keyPrefix": "chave"},
    {"uuid": "c-off", "status": "DESABILITADO"},
    {"uuid": "c-psc", "identificador": "Empresa", "tipo": "PSC", "pin": "4321", "otp": "654321"},
    {"uuid": "c-minusc", "status": "habilitado"},
    {"uuid": "c-mudo", "status": ""},
    {"uuid": "c-pin", "identificador": "Pessoal", "tipo": "PIN", "pin": "1234"},
    {"uuid": "c-segredos", "identificador": "Segredos", "tipo": "PIN", "pin": "1111", "puk": "22223333"},
    {"uuid": "c-bloq", "identificador": "Bloqueado", "status": "BLOQUEADO"}]}]})";

// Builds a specification whose subject is a single CN. Pass true for ac when the certificate has
// to issue others, as the import and generation tests do; everything else keeps the defaults of
// CertSpec.
Qor::Test::CertSpec perfilDe(const std::string& nomeComum, bool ac = false)
{
    Qor::Test::CertSpec perfil;
    perfil.subject = {{"CN", nomeComum}};
    perfil.ca = ac;
    return perfil;
}

// Makes only the client's object and sends no request, so a uuid absent from the seed, such as
// c-nenhum, can be used for the not-found cases. The uuid also fills the second argument, and the
// kind has to be given by the caller because nothing is looked up in the seed.
API::Compartimento compartimento(const std::string& uuid, Tipo tipo = Tipo::PIN)
{
    return API::Compartimento(uuid, uuid, "HSM-SIM-01", "", "", "", "", tipo, {});
}

// Binary mode keeps the length equal to the byte count, which the log checks use as an offset. A
// file that cannot be opened gives an empty string, not an error.
std::string leArquivo(const std::string& caminho)
{
    std::ifstream in(caminho, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A certificate for a public key whose private half only the service holds.
API::Certificado certificadoPara(EVP_PKEY* publica, const Qor::Test::TestCertificate& emissor)
{
    // The subject's private key is not needed here: a certificate carries the subject's public key
    // and is signed with the issuer's key. That is why this function takes only the public key of
    // the pair and a full test certificate for the issuer.
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    // X.509 versions are encoded from zero, so 2 means version 3.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
    // Valid from one hour ago until a day from now, so a small clock difference does not make the
    // certificate look not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("gerada"), -1, -1, 0);
    X509_set_issuer_name(x.get(), X509_get_subject_name(emissor.get()));
    X509_set_pubkey(x.get(), publica);
    // Signing comes last because the signature covers all the fields set above; a change made
    // after it would leave the signature wrong.
    X509_sign(x.get(), emissor.key().get(), EVP_sha256());
    unsigned char* der = nullptr;
    // With a null pointer i2d_X509 allocates the buffer itself. The bytes are copied into the
    // vector before OPENSSL_free releases it.
    const int tamanho = i2d_X509(x.get(), &der);
    std::vector<unsigned char> bytes(der, der + tamanho);
    OPENSSL_free(der);
    return API::Certificado(bytes);
}

// The subject of a DER certificate request as "CN=..,OU=.." (OpenSSL's one-line form).
std::string assuntoDaRequisicao(const API::Requisicao& requisicao)
{
    const std::vector<unsigned char> der = requisicao.getEncoded();
    // d2i_X509_REQ moves the pointer it is given past what it has read, so it gets a separate
    // variable and not the vector's own data pointer.
    const unsigned char* p = der.data();
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
        d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())), X509_REQ_free);
    // Bytes that do not parse give a marker text, so the caller's comparison fails with a readable
    // message instead of a null pointer being used below.
    if (!req)
        return "<ilegível>";
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The RFC 2253 form lists the attributes from last to first, separated by commas without
    // spaces. Tests with several attributes therefore search for each one, and only the test with
    // a single CN compares the whole text.
    X509_NAME_print_ex(bio.get(), X509_REQ_get_subject_name(req.get()), 0, XN_FLAG_RFC2253);
    char* dados = nullptr;
    // The pointer leads into memory that the BIO still owns and that has no terminating zero, so
    // the text is copied by length before the BIO is freed on return.
    const long n = BIO_get_mem_data(bio.get(), &dados);
    return std::string(dados, static_cast<std::size_t>(n));
}

// Common ground of the tests that talk to the service. The base class is given the seed above and
// provides sim; each test then gets a new client, and injected faults are cleared afterwards so
// that an unused one does not linger.
class RestImplV1CadastroTest : public Qor::Test::KmsSimSuite<semente> {
protected:
    void SetUp() override
    {
        // The facade wraps the same implementation object that rest points to. Tests may mix calls
        // through either one, and use rest directly for overloads or for errors they want to see
        // at that level.
        rest = Qor::Test::kmsSimRest(*sim, aplicacao);
        servico = std::make_unique<API::KMSService>(rest);
    }

    void TearDown() override { sim->clearFaults(); }

    // The keys of a compartment as the service lists them now.
    std::list<std::shared_ptr<API::Chave>> chavesDe(const std::string& uuid)
    {
        // Listing attaches the keys to the compartment passed in, so a new one is made for each
        // call and keys from an earlier listing cannot mix with the current ones.
        return rest->obterChaves(std::make_shared<API::Compartimento>(compartimento(uuid)), ana);
    }

    // The request lines the service logged since the given length of its log.
    std::string logDoServicoDesde(std::size_t inicio) const
    {
        // Take the length of the log before an action and pass it here to see only what that
        // action caused. When nothing was added the result is empty; the comparison also keeps
        // substr from throwing on an offset past the end.
        const std::string texto = leArquivo(sim->logFile());
        return inicio < texto.size() ? texto.substr(inicio) : std::string();
    }

    // The access token is the one the seed gives to the account ana, which owns the compartments
    // listed there.
    const API::AutenticacaoQOrCloud ana{"tok-ana", "", 3600};
    std::shared_ptr<Rest> rest;
    std::unique_ptr<API::KMSService> servico;
};

} // namespace

// The seed has eight compartments and the filter keeps five. Total still says 8 because it counts
// what the service holds, not what survives the filter, so callers can page by it even when a page
// comes back shorter than asked.
TEST_F(RestImplV1CadastroTest, CompartmentListKeepsKnownStatusesAndReportsTheOthers)
{
    Poco::AutoPtr<Qor::Test::LogCapture> log(new Qor::Test::LogCapture(
        "Qor::KMS::API::KMSService::impl::restImplV1::obterCompartimentos"));
    unsigned int total = 0;
    std::list<std::string> descartados;
    const auto pagina = servico->obterCompartimentos(ana, 0, 25, &total, &descartados);
    log->detach();

    std::vector<std::string> uuids;
    for (const auto& c : pagina)
        uuids.push_back(c->getUuid());
    EXPECT_EQ(uuids, (std::vector<std::string>{"c-pag", "c-psc", "c-pin", "c-segredos", "c-bloq"}));
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(pagina.back()->getIdentificador(), "Bloqueado");
    ASSERT_EQ(pagina.front()->getRestricoes().size(), 1u);
    EXPECT_EQ(pagina.front()->getRestricoes()[0].value, "a.example");
    // Only statuses the client does not recognise are reported to the caller. The comparison is
    // case sensitive, so "habilitado" counts as unknown, and an empty status gets its own wording.
    // c-off is absent because DESABILITADO is a known status; it appears only in the log.
    EXPECT_EQ(descartados, (std::list<std::string>{"c-minusc (status \"habilitado\")",
                                                   "c-mudo (status não informado)"}));
    const auto linhas = log->lines();
    ASSERT_FALSE(linhas.empty());
    EXPECT_EQ(linhas.back(), "[KMSService][obterCompartimentos] pagina recebida=8 mantidos=5 "
                             "descartados=3 x_total_count=8");
    EXPECT_NE(std::find(linhas.begin(), linhas.end(),
                        "[KMSService][obterCompartimentos] compartimento descartado. uuid=c-off "
                        "status=DESABILITADO"),
              linhas.end());

    // A window in the middle, without a discarded list; and the whole list at once.
    const auto meio = servico->obterCompartimentos(ana, 2, 3, &total, nullptr);
    // The window is cut before the filter is applied. Starting at 2 with size 3 covers c-psc,
    // c-minusc and c-mudo, counted from zero in the seed, and the last two are then dropped, so
    // one compartment remains.
    ASSERT_EQ(meio.size(), 1u);
    EXPECT_EQ(meio.front()->getUuid(), "c-psc");
    EXPECT_EQ(meio.front()->getTipo(), Tipo::PSC);
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(rest->obterCompartimentos(ana).size(), 5u);
}

// Walks the twelve keys of c-pag in pages of five and checks that successive pages add up in one
// compartment object instead of replacing each other.
TEST_F(RestImplV1CadastroTest, KeysArePagedOverTheTotalIntoTheCompartment)
{
    auto pag = std::make_shared<API::Compartimento>(compartimento("c-pag"));
    std::vector<std::string> nomes;
    unsigned int total = 0;
    const unsigned int pagina = 5;
    unsigned int paginas = 0;
    // The total is unknown until the first answer, so the first round runs unconditionally. With
    // 12 keys the offsets are 0, 5 and 10, and 15 ends the loop. The limit of ten pages stops it
    // should the total ever come back too large.
    for (unsigned int primeiro = 0; primeiro == 0 || (primeiro < total && paginas < 10);
         primeiro += pagina, ++paginas) {
        for (const auto& chave : servico->obterChaves(pag, ana, primeiro, pagina, &total)) {
            nomes.push_back(chave->getIdentificador());
            // Compares pointers: each key refers back to the very object passed in, not to a copy
            // with the same uuid.
            EXPECT_EQ(chave->getCompartimento(), pag);
            EXPECT_TRUE(chave->isHabilitado());
        }
    }
    EXPECT_EQ(total, 12u);
    EXPECT_EQ(paginas, 3u);
    ASSERT_EQ(nomes.size(), 12u);
    EXPECT_EQ(nomes.front(), "chave-1");
    EXPECT_EQ(nomes.back(), "chave-12");
    // Pages of 5, 5 and 2 keys were appended in order, so the last key is the twelfth.
    ASSERT_EQ(pag->getChaves().size(), 12u);
    EXPECT_EQ(pag->getChaves().back()->getUuid(), "c-pag-k12");

    EXPECT_EQ(chavesDe("c-pag").size(), 12u);

    // One key with the compartment that holds it.
    const auto dono = servico->obtemCompartimentoDaChave("c-pag-k3", ana);
    EXPECT_EQ(dono->getUuid(), "c-pag");
    // The compartment returned here carries only the key that was asked for, not the full twelve,
    // so it must not be taken for a complete listing.
    ASSERT_EQ(dono->getChaves().size(), 1u);
    EXPECT_EQ(dono->getChaves().front()->getIdentificador(), "chave-3");
    EXPECT_TRUE(dono->getChaves().front()->getCertificado());
}

// A 404 is translated by the path that was requested: a compartment path, a key path and a path
// without an entity each lead to a different exception class.
TEST_F(RestImplV1CadastroTest, NotFoundBecomesTheEntityThatThePathNames)
{
    auto nenhum = std::make_shared<API::Compartimento>(compartimento("c-nenhum"));
    // The total is optional; a null pointer is accepted when the caller does not need it.
    EXPECT_THROW(servico->obterChaves(nenhum, ana, 0, 10, nullptr), API::ExcecaoCompartimentoInexistente);
    EXPECT_TRUE(nenhum->getChaves().empty());
    EXPECT_THROW(servico->obtemCompartimentoDaChave("k-nenhuma", ana), API::ExcecaoChaveInexistente);
    // A path that climbs out of its segment still names no compartment of the account.
    EXPECT_THROW(chavesDe("../compartimentos/c-pag"), API::ExcecaoCompartimentoInexistente);
    // The bytes {1, 2} are no PKCS#12 file, yet the missing compartment decides which error is
    // reported.
    EXPECT_THROW(servico->importarChave(compartimento("c-nenhum"), Cred::PIN("1234"), "x", {1, 2}, "s", ana),
                 API::ExcecaoCompartimentoInexistente);
    // The certificate path names a key, and still reports the compartment.
    const auto tls = TestPki::selfSigned({});
    EXPECT_THROW(rest->importarCertificado(compartimento("c-pin"), API::Chave("k-nenhuma", "x"),
                                           API::Certificado(tls.der()), ana),
                 API::ExcecaoCompartimentoInexistente);
    // The compartment list names no entity.
    sim->injectFault(R"({"path": "/kms/rest/v1/compartimentos", "status": 404, "body": {}})");
    unsigned int total = 0;
    EXPECT_THROW(servico->obterCompartimentos(ana, 0, 25, &total, nullptr),
                 API::ExcecaoEntidadeNaoEncontrada404);
}

// Distinguishes an empty answer, which is a valid empty list, from a malformed one, which must
// throw and leave the caller's compartment unchanged.
TEST_F(RestImplV1CadastroTest, EmptyAnswersGiveEmptyListsAndBadElementsFailTheWholePage)
{
    sim->injectFault(R"({"faults": [
        {"path": "/kms/rest/v1/compartimentos", "status": 200, "body": ""},
        {"path": "/kms/rest/v1/compartimentos/c-pag/chaves", "status": 200, "body": ""}]})");
    // Starts at 99 so that the zero checked below can only come from the call itself having
    // written it.
    unsigned int total = 99;
    EXPECT_TRUE(servico->obterCompartimentos(ana, 0, 25, &total, nullptr).empty());
    EXPECT_EQ(total, 0u);
    auto pag = std::make_shared<API::Compartimento>(compartimento("c-pag"));
    EXPECT_TRUE(servico->obterChaves(pag, ana, 0, 5, &total).empty());
    EXPECT_TRUE(pag->getChaves().empty());

    // A kept compartment of a kind that no compartment may have.
    sim->injectFault(R"({"path": "/kms/rest/v1/compartimentos", "status": 200, "body":
        [{"uuid": "c-x", "identificador": "x", "hsm": "h", "tipo": "PUK", "status": "HABILITADO"}]})");
    EXPECT_THROW(servico->obterCompartimentos(ana, 0, 25, &total, nullptr),
                 API::ExcecaoCredencialNaoSuportada);
    // A key element that is not an object: nothing of the page reaches the compartment.
    sim->injectFault(R"({"path": "/kms/rest/v1/compartimentos/c-pag/chaves", "status": 200, "body":
        [{"uuid": "k-a", "identificador": "a"}, 7]})");
    // The first element is well formed and is still not added: the page is taken as a whole or not
    // at all. The 7 yields no JSON object, which shows up as Poco's null pointer exception.
    EXPECT_THROW(rest->obterChaves(pag, ana, 0, 5, &total), Poco::NullPointerException);
    EXPECT_TRUE(pag->getChaves().empty());
    // A key answer without its compartment.
    sim->injectFault(R"({"path": "/kms/rest/v1-psc/chaves/k-a", "status": 200, "body":
        {"uuid": "k-a", "identificador": "a"}})");
    // The absent field gives an empty Poco value, and converting an empty value throws this
    // exception.
    EXPECT_THROW(rest->obtemCompartimentoDaChave("k-a", ana), Poco::InvalidAccessException);
}

// Permissions are picked out of a list answer by uuid. The injected answers show what the scan
// does with repeated, incomplete and wrongly typed elements.
TEST_F(RestImplV1CadastroTest, PermissionsOfOneCompartment)
{
    const auto permissoes = servico->getRestrictionsFromAPI("c-pag", ana);
    ASSERT_EQ(permissoes.size(), 1u);
    EXPECT_TRUE(permissoes[0].allowed);
    EXPECT_EQ(permissoes[0].type, "DOMINIO");
    EXPECT_EQ(permissoes[0].value, "a.example");
    // An unknown uuid is no error here, unlike in the key listing: it simply matches no element
    // and gives an empty list.
    EXPECT_TRUE(servico->getRestrictionsFromAPI("c-ausente", ana).empty());

    struct Caso {
        const char* resposta;
        std::size_t esperadas; // 0 with falha
        bool falha;
    };
    const Caso casos[] = {
        // The same uuid twice: both lists, in answer order.
        {R"([{"uuid": "c-x", "permissoes": [{"allowed": true, "type": "A", "value": "1"}]},
             {"uuid": "c-x", "permissoes": [{"allowed": false, "type": "B", "value": "2"}]}])", 2, false},
        // An element without uuid fails the call, even after a match.
        {R"([{"uuid": "c-x", "permissoes": []}, {"permissoes": []}])", 0, true},
        // "allowed" must be a boolean.
        {R"([{"uuid": "c-x", "permissoes": [{"allowed": "true", "type": "A", "value": "1"}]}])", 0, true},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.resposta);
        // The fault replaces the compartment list under the v1-psc base, which is where the method
        // reads from; a fault on the v1 path would not reach it.
        sim->injectFault(std::string(R"({"path": "/kms/rest/v1-psc/compartimentos", "status": 200, "body": )")
                         + caso.resposta + "}");
        if (caso.falha) {
            // The failure arrives as the library's own system exception, not as a Poco class as in
            // the malformed key listings.
            EXPECT_THROW(servico->getRestrictionsFromAPI("c-x", ana), Qor::ExcecaoSistema);
            continue;
        }
        const auto lidas = servico->getRestrictionsFromAPI("c-x", ana);
        // Must be an ASSERT, because the lines below index up to element 1 and the only case that
        // gets here expects two.
        ASSERT_EQ(lidas.size(), caso.esperadas);
        EXPECT_EQ(lidas[0].type, "A");
        EXPECT_FALSE(lidas[1].allowed);
    }
}

// Imports a file into a compartment and reads it back through the listing, so both the upload and
// the stored certificate are checked. The cases vary the PKCS#12 format and the compartment's
// kind.
TEST_F(RestImplV1CadastroTest, ImportedPkcs12FilesShowInTheKeyListing)
{
    const auto ac = TestPki::selfSigned(perfilDe("AC Teste", true));
    struct Caso {
        const char* compartimento;
        Tipo tipo;
        bool legado;
        const char* identificador;
        const char* base;
    };
    const Caso casos[] = {
        {"c-pin", Tipo::PIN, false, "importada-moderna", "/kms/rest/v1/"},
        {"c-pin", Tipo::PIN, true, "importada-legada", "/kms/rest/v1/"},
        {"c-psc", Tipo::PSC, false, "importada-psc", "/kms/rest/v1-psc/"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.identificador);
        // The cases share one cached key pair, but each gets its own certificate, since the CN is
        // the case's identifier. A match below therefore cannot come from another case.
        const auto titular = TestPki::issue(ac, perfilDe(caso.identificador), Qor::Test::TestKey::cached());
        Qor::Test::Pkcs12Spec perfil;
        // The characters outside ASCII make sure the password survives both the making of the file
        // and its trip through the request unchanged.
        perfil.password = "segredo-ção";
        perfil.legacy = caso.legado;
        const std::vector<unsigned char> arquivo = Qor::Test::makePkcs12(titular, perfil);

        // The first two cases post to the same path, so without this offset the second could be
        // satisfied by the log line of the first.
        const std::size_t inicioLog = leArquivo(sim->logFile()).size();
        const auto destino = compartimento(caso.compartimento, caso.tipo);
        // A PSC compartment takes PIN and OTP together, the others the PIN alone. The values are
        // those of c-psc and c-pin in the seed; the kind also decides which base path is expected
        // in the log.
        if (caso.tipo == Tipo::PSC)
            servico->importarChave(destino, Cred::CredencialPSC(Cred::PIN("4321"), Cred::OTP("654321")),
                                   caso.identificador, arquivo, perfil.password, ana);
        else
            servico->importarChave(destino, Cred::PIN("1234"), caso.identificador, arquivo,
                                   perfil.password, ana);
        EXPECT_NE(logDoServicoDesde(inicioLog).find(std::string("POST ") + caso.base + "compartimentos/"
                                                    + caso.compartimento + "/chaves 200"),
                  std::string::npos);

        std::shared_ptr<API::Chave> importada;
        for (const auto& chave : chavesDe(caso.compartimento))
            if (chave->getIdentificador() == caso.identificador)
                importada = chave;
        ASSERT_TRUE(importada);
        ASSERT_TRUE(importada->getCertificado());
        // Compares the DER bytes, so the listed certificate has to be the same one, not merely one
        // with the same subject.
        EXPECT_EQ(importada->getCertificado()->getEncoded(), titular.der());
    }
}

// Runs through the ways an import can be refused while capturing the loggers on the request path,
// then searches every captured line for the secrets that were sent.
TEST_F(RestImplV1CadastroTest, RefusedImportsArriveAsTheirClassesAndLogNoBody)
{
    const auto titular = TestPki::selfSigned(perfilDe("Recusada"), Qor::Test::TestKey::cached());
    Qor::Test::Pkcs12Spec perfil;
    perfil.password = "senha-secreta-do-arquivo";
    const std::vector<unsigned char> arquivo = Qor::Test::makePkcs12(titular, perfil);
    // The start of the uploaded file as it would look in a Base64 body: 24 characters stand for
    // its first 18 bytes. A prefix is enough to detect the body in a line, even when the line is
    // cut short.
    const std::string dados = Qor::KMS::Util::base64Encoder(arquivo).substr(0, 24);

    std::vector<Poco::AutoPtr<Qor::Test::LogCapture>> logs;
    for (const char* nome : {"Qor::KMS::API::KMSService::impl::restImplV1::doRequest",
                             "Qor::KMS::API::KMSService::impl::restImplV1::trataStatusResponse",
                             "Qor::KMS::API::KMSService::impl::restImplV1::tratarErroKMS",
                             "Qor::KMS::Web::PocoClienteWeb::doRequest",
                             "Qor::KMS::Web::ClienteWebServiceBase::doRequestBinary",
                             "Qor::KMS::Web::ClienteWebServiceBase::parseStrToJson"})
        logs.emplace_back(new Qor::Test::LogCapture(nome));

    const auto pin = compartimento("c-pin");
    // A wrong password for the file is reported as invalid request data, while the wrong PIN in
    // the next call is an authentication error.
    EXPECT_THROW(servico->importarChave(pin, Cred::PIN("1234"), "recusada", arquivo, "errada", ana),
                 API::ExcecaoDadosInvalidoRequisicao);
    EXPECT_THROW(servico->importarChave(pin, Cred::PIN("0000"), "recusada", arquivo, perfil.password, ana),
                 API::ExcecaoAutenticacaoPin);
    sim->injectFault(R"({"path": "/kms/rest/v1/compartimentos/c-pin/chaves", "status": 500, "body": {"erro": 1}})");
    EXPECT_THROW(servico->importarChave(pin, Cred::PIN("1234"), "recusada", arquivo, perfil.password, ana),
                 API::ExcecaoErroDeServidor);
    // An empty credential never reaches the service.
    EXPECT_THROW(servico->importarChave(pin, Cred::PIN(""), "recusada", arquivo, perfil.password, ana),
                 API::ExcecaoAutenticacaoCredencialVazia);
    // The PIN's attempts come back once the right PIN is used.
    servico->importarChave(pin, Cred::PIN("1234"), "aceita-depois", arquivo, perfil.password, ana);
    // The same import a second time, with a correct PIN and password, so only the existing key can
    // cause the refusal.
    EXPECT_THROW(servico->importarChave(pin, Cred::PIN("1234"), "aceita-depois", arquivo, perfil.password, ana),
                 API::ExcecaoChaveJaCadastrada);

    std::size_t linhas = 0;
    for (auto& log : logs) {
        log->detach();
        for (const std::string& linha : log->lines()) {
            ++linhas;
            EXPECT_EQ(linha.find(perfil.password), std::string::npos) << linha;
            EXPECT_EQ(linha.find(dados), std::string::npos) << linha;
            EXPECT_EQ(linha.find("MTIzNA=="), std::string::npos) << linha; // the PIN in Base64
        }
    }
    // Without this check the loop above would also pass if nothing had been captured, for instance
    // after a logger was renamed.
    EXPECT_GT(linhas, 0u);
}

// Follows the credentials of c-segredos through a chain of changes. The PIN goes from 1111 to
// 5678, 2468 and back to 1111, and the PUK from 22223333 to 44445555; each replaced value is tried
// once and must be refused.
TEST_F(RestImplV1CadastroTest, PinAndPukAreSetWithTheCurrentCredential)
{
    const auto segredos = compartimento("c-segredos");
    rest->inicializarPin(segredos, Cred::PIN("1111"), Cred::PIN("5678"), ana);
    // The old PIN no longer authorises; the new one does.
    EXPECT_THROW(rest->inicializarPin(segredos, Cred::PIN("1111"), Cred::PIN("9999"), ana),
                 API::ExcecaoAutenticacaoPin);
    rest->inicializarPuk(segredos, Cred::PIN("5678"), Cred::CredencialComHash("44445555", Tipo::PUK), ana);
    // The new PUK sets a PIN through the other overload.
    rest->inicializarPin(segredos, Cred::CredencialComHash("44445555", Tipo::PUK),
                         Cred::CredencialComHash("2468", Tipo::PIN), ana);
    EXPECT_THROW(rest->inicializarPin(segredos, Cred::CredencialComHash("22223333", Tipo::PUK),
                                      Cred::PIN("1357"), ana),
                 API::ExcecaoAutenticacaoPuk);
    // Returns the PIN to the seed's value, but the PUK stays at 44445555.
    rest->inicializarPin(segredos, Cred::PIN("2468"), Cred::PIN("1111"), ana);

    // A PSC credential takes the PIN under its own base, and the PUK always under version 1.
    const std::size_t inicioLog = leArquivo(sim->logFile()).size();
    const auto psc = compartimento("c-psc", Tipo::PSC);
    const Cred::CredencialPSC credencial(Cred::PIN("4321"), Cred::OTP("654321"));
    // Sets the PIN to the value it already has, so c-psc keeps working with the seed's credential
    // while the request still appears in the log.
    rest->inicializarPin(psc, credencial, Cred::PIN("4321"), ana);
    rest->inicializarPuk(psc, credencial, Cred::CredencialComHash("87654321", Tipo::PUK), ana);
    const std::string log = logDoServicoDesde(inicioLog);
    EXPECT_NE(log.find("PUT /kms/rest/v1-psc/compartimentos/c-psc 200"), std::string::npos) << log;
    EXPECT_NE(log.find("PUT /kms/rest/v1/compartimentos/c-psc 200"), std::string::npos) << log;

    EXPECT_THROW(rest->inicializarPuk(compartimento("c-nenhum"), Cred::PIN("1111"),
                                      Cred::CredencialComHash("1", Tipo::PUK), ana),
                 API::ExcecaoCompartimentoInexistente);
}

// Takes one key through its whole course: generated in the service, a second request made for it,
// a certificate issued outside, and the listing that then shows it enabled.
TEST_F(RestImplV1CadastroTest, GeneratedKeysAndRequestsCarryTheSubject)
{
    const auto pin = compartimento("c-pin");
    const API::DadosRequisicao dados{
        API::DistinguishedName(TestPki::nameDer({{"CN", "Gerada"}, {"OU", "Setor"}, {"O", "Empresa"}})),
        API::ContextoDeAssinatura::Hash::SHA256};
    const API::Chave gerada = rest->gerarChave(pin, Cred::PIN("1234"), "gerada", 1024, dados, ana);
    EXPECT_EQ(gerada.getIdentificador(), "gerada");
    EXPECT_FALSE(gerada.isHabilitado()); // no certificate yet
    // The size is in bytes: 1024 bits divided by 8 gives 128.
    EXPECT_EQ(gerada.tamanhoModulo(), 128);
    ASSERT_TRUE(gerada.getRequisicao());
    const std::string assunto = assuntoDaRequisicao(*gerada.getRequisicao());
    EXPECT_NE(assunto.find("CN=Gerada"), std::string::npos) << assunto;
    EXPECT_NE(assunto.find("OU=Setor"), std::string::npos) << assunto;
    EXPECT_NE(assunto.find("O=Empresa"), std::string::npos) << assunto;

    const API::DadosRequisicao soNome{API::DistinguishedName(TestPki::nameDer({{"CN", "Outra"}})),
                                      API::ContextoDeAssinatura::Hash::SHA512};
    const API::Requisicao requisicao = rest->gerarRequisicao(pin, Cred::PIN("1234"), gerada, soNome, ana);
    EXPECT_EQ(assuntoDaRequisicao(requisicao), "CN=Outra");

    // Its certificate, made outside, enables the key in the listing.
    const auto ac = TestPki::selfSigned(perfilDe("AC Externa", true));
    // The certificate is built around the public key the service returned, so it belongs to the
    // generated pair although the private half never leaves the service.
    rest->importarCertificado(pin, gerada, certificadoPara(gerada.getEvpChavePublica(), ac), ana);
    bool habilitada = false;
    // Searches by uuid among all keys of the compartment, since other tests import keys into c-pin
    // as well.
    for (const auto& chave : chavesDe("c-pin"))
        habilitada = habilitada || (chave->getUuid() == gerada.getUuid() && chave->isHabilitado());
    EXPECT_TRUE(habilitada);

    // 42 lies outside the hash algorithms used here and is cast in to reach the branch for an
    // unknown one.
    const API::DadosRequisicao invalido{dados.nome,
                                       static_cast<API::ContextoDeAssinatura::Hash::Algoritmo>(42)};
    EXPECT_THROW(rest->gerarRequisicao(pin, Cred::PIN("1234"), gerada, invalido, ana),
                 API::ExcecaoAlgoritmoHashInvalido);
    // The wildcard stands for the key's uuid, which is not known beforehand. A number where the
    // request's text belongs must fail the conversion instead of giving an unusable request.
    sim->injectFault(R"({"path": "/kms/rest/v1/compartimentos/c-pin/chaves/*", "status": 200, "body": {"requisicao": 5}})");
    EXPECT_THROW(rest->gerarRequisicao(pin, Cred::PIN("1234"), gerada, soNome, ana), Poco::BadCastException);
}

// Needs no service, hence the plain TEST. The JSON object sorts its keys, so C, ST, L, O, OU, CN
// comes out as C, CN, L, O, OU, ST; OU is a list even with one entry, and an empty name gives an
// empty object.
TEST(RestImplV1DistinguishedNameTest, OnlyNonEmptyAttributesWithTheUnitAsAList)
{
    struct Caso {
        std::vector<std::pair<std::string, std::string>> nome;
        const char* json;
    };
    const Caso casos[] = {
        {{{"CN", "Ana"}}, R"({"CN":"Ana"})"},
        {{{"C", "BR"}, {"ST", "SP"}, {"L", "Campinas"}, {"O", "Empresa"}, {"OU", "TI"}, {"CN", "Ana"}},
         R"({"C":"BR","CN":"Ana","L":"Campinas","O":"Empresa","OU":["TI"],"ST":"SP"})"},
        {{}, "{}"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.json);
        std::ostringstream texto;
        Interno::geraDistinguishedNameJSON(API::DistinguishedName(TestPki::nameDer(caso.nome)))->stringify(texto);
        EXPECT_EQ(texto.str(), caso.json);
    }
}

// Starts a login, reads its application name, confirms it with a token and checks the result. The
// start and the query are called without any authentication object.
TEST_F(RestImplV1CadastroTest, PhoneLoginStartsIsQueriedAndConfirmedWithoutBearer)
{
    const auto [uuid, url] = servico->solicitaLoginMobile("");
    ASSERT_FALSE(uuid.empty());
    EXPECT_NE(url.find(uuid), std::string::npos);
    // The implementation's own name stands in for an empty one.
    EXPECT_EQ(rest->consultaLoginMobile(uuid), aplicacao);
    EXPECT_EQ(rest->consultaLoginMobile(servico->solicitaLoginMobile("OutroApp").first), "OutroApp");

    rest->confirmaLoginMobile(uuid, "tok-ana");
    // Asks the service directly, past the client, so the approval is confirmed by the service's
    // own state.
    const auto estado = sim->request("GET", "/kms/rest/v1/login/" + uuid + "?obterToken=false");
    EXPECT_NE(estado.body.find("APROVADO"), std::string::npos) << estado.body;
    EXPECT_THROW(rest->consultaLoginMobile("login-nenhum"), API::ExcecaoEntidadeNaoEncontrada404);

    // The poll refuses before sending anything.
    Poco::AutoPtr<Qor::Test::LogCapture> log(
        new Qor::Test::LogCapture("Qor::KMS::API::KMSService::impl::restImplV1::obtemLoginMobile"));
    const std::size_t inicioLog = leArquivo(sim->logFile()).size();
    // Written as try and catch because EXPECT_THROW would not give access to the exception's key.
    try {
        servico->obtemLoginMobile(uuid);
        FAIL();
    } catch (const API::ExcecaoSistema& e) {
        EXPECT_EQ(e.key(), "kms.erro.inesperado");
    }
    log->detach();
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"Throw: ExcecaoSistema() Não implementado."}));
    // No new request line in the service's log proves that the refusal happened on the client's
    // side.
    EXPECT_EQ(logDoServicoDesde(inicioLog), "");

    sim->injectFault(R"({"path": "/kms/rest/v1/public/login", "status": 200, "body": {"uuid": 42}})");
    // The answer lacks the url, so the call fails even though a uuid is present.
    EXPECT_THROW(rest->solicitaLoginMobile("x"), Poco::InvalidAccessException);
    sim->injectFault(R"({"path": "/kms/rest/v1/public/login", "status": 200, "body": {"uuid": 42, "url": "u"}})");
    // A numeric uuid is accepted and converted to text, so 42 becomes "42".
    EXPECT_EQ(rest->solicitaLoginMobile("x").first, "42");
}

TEST_F(RestImplV1CadastroTest, ManagerLinksAndVersion)
{
    // The space, the ampersand and the equals sign have a meaning of their own in a query string;
    // the call must still succeed with them in the name.
    const API::DadosGerenciador dados = servico->obterLinksGerenciador("cliente a&b=c");
    EXPECT_EQ(dados.getVersao(), "4.2.0");
    EXPECT_EQ(dados.getLinks(), (std::map<std::string, std::string>{
                                    {"windows_32", "https://dl.example/w32"},
                                    {"windows_64", "https://dl.example/w64"}}));

    sim->injectFault(R"({"path": "/kms/rest/v1/linkGerenciador", "status": 200, "body": {"version": 5, "links": {}}})");
    const API::DadosGerenciador vazio = rest->obterLinksGerenciador("x");
    // The version is converted to text, so the number 5 is read as "5". Link values are stricter:
    // in the last case the number 3 is not a string and fails the whole call, although the other
    // link is valid.
    EXPECT_EQ(vazio.getVersao(), "5");
    EXPECT_TRUE(vazio.getLinks().empty());
    sim->injectFault(R"({"path": "/kms/rest/v1/linkGerenciador", "status": 200,
                         "body": {"version": "1", "links": {"windows_64": "u", "windows_32": 3}}})");
    EXPECT_THROW(rest->obterLinksGerenciador("x"), Poco::BadCastException);
}

// The same HSM certificate is fetched under two chain files. It must be accepted with the
// service's own hierarchy and refused with a foreign one, so only the chain file decides.
TEST_F(RestImplV1CadastroTest, HsmCertificateIsAcceptedOnlyUnderItsHierarchy)
{
    // The chain file is set through a static method and so is not tied to one object. It has to be
    // in place before the certificate is fetched, and the test sets it again before it ends.
    API::CertificadoHsm::defineArquivoCadeiaPadrao(sim->hsmCaFile());
    const API::CertificadoHsm hsm = rest->obterCertificadoHsm("HSM-SIM-01");
    EXPECT_TRUE(hsm.cadeiaValida());
    EXPECT_EQ(hsm.getCertificado().getCadeia().size(), 5u);
    EXPECT_EQ(hsm.getCertificado().getEncoded(),
              API::Certificado(leArquivo(sim->hsmCertFile())).getEncoded());

    const std::string alheia = Qor::Test::TestEnvironment::current().tmp() + "/hsm-alheia.pem";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed over as the chain.
    std::ofstream(alheia) << TestPki::pemBundle(TestPki::hierarchy(5, "AC Alheia"));
    API::CertificadoHsm::defineArquivoCadeiaPadrao(alheia);
    EXPECT_THROW(rest->obterCertificadoHsm("HSM-SIM-01"), API::ExcecaoCertificado);
    API::CertificadoHsm::defineArquivoCadeiaPadrao("");

    // Without an HSM identifier the service refuses the request.
    EXPECT_THROW(rest->obterCertificadoHsm(""), API::ExcecaoDadosInvalidoRequisicao);
}
