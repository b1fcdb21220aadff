/*
 * Checks how the store keeps a key's certificate, the authority certificates of its chain and the
 * links between them. Tests write through the store's methods and then look at the result both
 * through its readers and with direct SQL, using the fixture's count, text and execute. Authority
 * rows are shared between keys, so replacing or clearing a certificate removes links but not those
 * rows.
 */
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>

#include "TestRecords.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace API = Qor::KMS::API;
using Qor::KMS::Conf::Util;
using Qor::Test::StoreRecordsTest;
using Qor::Test::TestRecords;

namespace {

using CertificadosTest = StoreRecordsTest;

// Computes a fingerprint in the form the store returns, the base64 text of the thumbprint,
// directly from the test certificate.
std::string fingerprint(const Qor::Test::TestCertificate& certificado)
{
    return Util::base64Encoder(API::Certificado(certificado.der()).getThumbprint());
}

TEST_F(CertificadosTest, KeysShareTheAuthorityRowsOfTheirChains)
{
    store().setChave(*TestRecords::key("k-a", "a"), "c-1");
    store().setChave(*TestRecords::key("k-b", "b"), "c-1");

    // The order of the fingerprints is not part of this check, so both lists are sorted before
    // they are compared.
    std::list<std::string> esperadas;
    for (const auto& ca : TestRecords::chain())
        esperadas.push_back(fingerprint(ca));
    esperadas.sort();
    for (const char* chave : {"k-a", "k-b"}) {
        auto fingerprints = store().getFingerPrintCadeia(chave);
        fingerprints.sort();
        EXPECT_EQ(fingerprints, esperadas) << chave;
        for (const std::string& f : fingerprints) {
            // A 20-byte digest fills six groups of three bytes and leaves two, which gives seven
            // groups of four characters, 28 in all, with one padding sign at the end.
            EXPECT_EQ(f.size(), 28u);
            EXPECT_EQ(f.back(), '=');
        }
    }
    const auto autoridades = store().getCertificadosAutoridade();
    // Two keys with a chain of two give two rows, not four. The checks stop the test on failure
    // because the loop below indexes both lists.
    ASSERT_EQ(autoridades.first.size(), 2u);
    ASSERT_EQ(autoridades.second.size(), 2u);
    // The two lists run in parallel: the fingerprint at a position must be the one computed from
    // the certificate at that position.
    for (std::size_t i = 0; i < 2; ++i) {
        API::Certificado ca(Util::base64DecoderToVector(autoridades.second[i]));
        EXPECT_EQ(Util::base64Encoder(ca.getThumbprint()), autoridades.first[i]);
    }
    EXPECT_EQ(store().getCadeia(API::Chave("k-a", "")).size(), 2u);
    EXPECT_EQ(store().getCertificadoChave("k-b").getEncoded(),
              store().getChave("k-b", false)->getCertificado()->getEncoded());
    EXPECT_EQ(Qor::KMS::Conf::certificadoToBase64(store().getCertificadoChave("k-b")),
              text("SELECT certificado_der FROM chave_usuario WHERE uuid='k-b'"));
}

TEST_F(CertificadosTest, ReplacingAndClearingACertificate)
{
    store().setChave(*TestRecords::key("k-1", "um"), "c-1");
    store().setChave(*TestRecords::key("k-2", "dois"), "c-1");

    // A new certificate without a chain: the links go, the certificate is replaced.
    auto nova = TestRecords::key("k-1", "um");
    // Built from the encoded leaf alone, so it brings no chain along.
    API::Certificado semCadeia(TestRecords::leaf("nova").der());
    nova->setCertificado(semCadeia);
    store().atualizaCertificadoChave(*nova);
    EXPECT_EQ(store().getCertificadoChave("k-1").getEncoded(), semCadeia.getEncoded());
    EXPECT_TRUE(store().getCadeia("k-1").empty());

    // No certificate at all: the empty text, never NULL.
    store().atualizaCertificadoChave(API::Chave("k-1", "um"));
    // In SQL a NULL never equals the empty text, so a count of 1 also proves that the column is
    // not NULL.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chave_usuario WHERE uuid='k-1' AND certificado_der=''"), 1);
    EXPECT_THROW(store().getCertificadoChave("k-1"), API::ExcecaoCertificado);

    store().limpaCertificadoChave("k-2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chave_usuario WHERE uuid='k-2' AND certificado_der=''"), 1);
    EXPECT_TRUE(store().getFingerPrintCadeia("k-2").empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM certificado_autoridade"), 2) << "authority rows stay";
    // The two readers differ for a cleared key: getChave returns it with a null certificate, while
    // getCertificadoChave throws, just as it does for an unknown key.
    EXPECT_EQ(store().getChave("k-2", true)->getCertificado(), nullptr);
    EXPECT_THROW(store().getCertificadoChave("nao-existe"), API::ExcecaoCertificado);
}

// A failure while the new chain is stored leaves the old certificate and links as they were.
TEST_F(CertificadosTest, AFailedReplacementChangesNothing)
{
    auto antiga = TestRecords::key("k-1", "um");
    store().setChave(*antiga, "c-1");
    const std::string certificadoAntigo = text("SELECT certificado_der FROM chave_usuario WHERE uuid='k-1'");
    // Makes each insert of a chain link fail. A temporary trigger exists only on the connection
    // that created it, so execute has to share the store's connection for this to take effect.
    execute("CREATE TEMP TRIGGER recusa_cadeia BEFORE INSERT ON cadeia_certificado BEGIN SELECT RAISE(ABORT, 'recusado'); END");

    auto nova = TestRecords::key("k-1", "um");
    EXPECT_ANY_THROW(store().atualizaCertificadoChave(*nova));
    execute("DROP TRIGGER recusa_cadeia");

    EXPECT_EQ(text("SELECT certificado_der FROM chave_usuario WHERE uuid='k-1'"), certificadoAntigo);
    EXPECT_EQ(store().getFingerPrintCadeia("k-1").size(), 2u);
}

} // namespace
