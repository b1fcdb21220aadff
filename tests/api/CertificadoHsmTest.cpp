/*
 * Checks an HSM certificate against the CA chain read from a PEM file. The suite builds one
 * hierarchy and writes it to a file once; the tests issue certificates from its last CA, from
 * another hierarchy or past their dates. They tell apart two outcomes: a readable certificate that
 * does not fit the chain is built and reports itself invalid, while unreadable input makes the
 * constructor throw. The last test also changes the default chain file, which the process shares,
 * and puts it back.
 */
#include "TestEnvironment.h"
#include "TestPki.h"

#include <Qor/KMS/API/CertificadoHsm.h>
#include <Qor/KMS/API/Excecoes.h>

#include <gtest/gtest.h>

using Qor::KMS::API::CertificadoHsm;
using Qor::Test::CertSpec;
using Qor::Test::TestCertificate;
using Qor::Test::TestPki;

namespace {

// One five-CA hierarchy for the whole suite: key generation is the slow part.
class CertificadoHsmTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cas_ = new std::vector<TestCertificate>(TestPki::hierarchy(5, "HSM CA"));
        arquivo_ = new std::string(Qor::Test::TestEnvironment::current().tmp() + "/hsm-ca.pem");
        // The leading text line is outside any PEM block and has to be skipped by the reader.
        Qor::Test::writeFile(*arquivo_, "# cadeia de teste\n" + TestPki::pemBundle(*cas_));
    }
    static void TearDownTestSuite()
    {
        delete cas_;
        delete arquivo_;
    }

    // Issues with the cached key, so that another certificate does not cost another key
    // generation.
    static TestCertificate hsm(const TestCertificate& emissor, const CertSpec& perfil = CertSpec())
    {
        return TestPki::issue(emissor, perfil, Qor::Test::TestKey::cached());
    }

    // Pointers, so that the objects are created in SetUpTestSuite, after the test environment
    // exists, and freed in TearDownTestSuite.
    static std::vector<TestCertificate>* cas_;
    static std::string* arquivo_;
};

std::vector<TestCertificate>* CertificadoHsmTest::cas_ = nullptr;
std::string* CertificadoHsmTest::arquivo_ = nullptr;

} // namespace

TEST_F(CertificadoHsmTest, CertificateOfTheHierarchyIsAcceptedWithTheChainInFileOrder)
{
    // The last CA of the hierarchy is the issuer, so validation has to go through the chain in the
    // file.
    const CertificadoHsm certificado(hsm(cas_->back()).der(), nullptr, *arquivo_);
    EXPECT_TRUE(certificado.cadeiaValida());
    EXPECT_TRUE(certificado.verificaCadeia());
    const auto& cadeia = certificado.getCertificado().getCadeia();
    // ASSERT, because the loop below advances an iterator over the five CAs once for each link.
    ASSERT_EQ(cadeia.size(), 5u);
    auto ca = cas_->begin();
    for (const auto& elo : cadeia)
        EXPECT_EQ(elo.getEncoded(), (ca++)->der());
}

TEST_F(CertificadoHsmTest, ForeignOrExpiredCertificatesAreBuiltButRefused)
{
    const auto estranha = TestPki::hierarchy(2, "Outra CA");
    // Issued by the right CA but ended in 2021, so the dates are the only reason for the refusal.
    CertSpec vencido;
    vencido.notBefore = "20200101000000Z";
    vencido.notAfter = "20210101000000Z";
    const std::pair<const char*, TestCertificate> casos[] = {
        {"foreign hierarchy", hsm(estranha.back())},
        {"self-signed", TestPki::selfSigned(CertSpec(), Qor::Test::TestKey::cached())},
        {"expired", hsm(cas_->back(), vencido)},
    };
    for (const auto& [caso, cert] : casos) {
        SCOPED_TRACE(caso);
        auto contexto = std::make_shared<int>(7);
        const CertificadoHsm certificado(cert.der(), contexto, *arquivo_);
        EXPECT_FALSE(certificado.cadeiaValida());
        // The chain holds the file's five CAs even when the certificate does not belong to them,
        // so its size says nothing about validity.
        EXPECT_EQ(certificado.getCertificado().getCadeia().size(), 5u);
        // The context given by the caller is kept on a refused certificate too.
        EXPECT_EQ(certificado.getContexto(), contexto);
    }
}

TEST_F(CertificadoHsmTest, UnusableInputThrowsACertificateError)
{
    const std::string dir = Qor::Test::TestEnvironment::current().tmp();
    Qor::Test::writeFile(dir + "/sem-certificado.pem", "# nada aqui\n");
    Qor::Test::writeFile(dir + "/danificado.pem",
                         "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    const std::string pem = cas_->front().pem();
    // Half of the PEM text has a BEGIN line but no END line.
    Qor::Test::writeFile(dir + "/cortado.pem", pem.substr(0, pem.size() / 2));
    const std::vector<unsigned char> der = hsm(cas_->back()).der();
    const std::pair<std::string, std::vector<unsigned char>> casos[] = {
        {dir + "/nao-existe.pem", der},
        {dir + "/sem-certificado.pem", der},
        {dir + "/danificado.pem", der},
        {dir + "/cortado.pem", der},
        {*arquivo_, std::vector<unsigned char>(der.begin(), der.begin() + 50)},
    };
    for (const auto& [arquivo, bytes] : casos) {
        SCOPED_TRACE(arquivo);
        try {
            CertificadoHsm certificado(bytes, nullptr, arquivo);
            ADD_FAILURE() << "no exception";
        } catch (const Qor::KMS::API::ExcecaoCertificado& e) {
            EXPECT_EQ(e.message(), "Erro processando certificado");
            EXPECT_EQ(e.key(), "qor.kms.api.certificado.invalido");
        }
    }
}

TEST_F(CertificadoHsmTest, DefaultFileIsUnderTheMachineRootUntilSet)
{
    const std::string sysroot = Qor::Test::TestEnvironment::current().sysroot();
    const std::string padrao = CertificadoHsm::arquivoCadeiaPadrao();
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(padrao.rfind(sysroot + "/", 0), 0u) << padrao;
    // 11 is the length of "/hsm-ca.pem", slash included.
    EXPECT_EQ(padrao.substr(padrao.size() - 11), "/hsm-ca.pem");
    // Done before a default file is set below: under the test's machine root the default path
    // gives no usable chain.
    EXPECT_THROW(CertificadoHsm(hsm(cas_->back()).der(), nullptr),
                 Qor::KMS::API::ExcecaoCertificado);

    CertificadoHsm::defineArquivoCadeiaPadrao(*arquivo_);
    const CertificadoHsm certificado(hsm(cas_->back()).der(), nullptr);
    EXPECT_EQ(certificado.getArquivoCadeia(), *arquivo_);
    EXPECT_TRUE(certificado.cadeiaValida());
    // The default belongs to the class, not to an object, so it has to be put back for tests that
    // run later.
    CertificadoHsm::defineArquivoCadeiaPadrao("");
    EXPECT_EQ(CertificadoHsm::arquivoCadeiaPadrao(), padrao);
}
