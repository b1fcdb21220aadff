/*
 * Exercises a key object from construction through loading, copying and linking to a compartment.
 * Public keys go in as DER, either SubjectPublicKeyInfo or PKCS#1, and are expected back as
 * PKCS#1, with the openssl command line supplying the reference bytes. Rejected input must raise
 * an exception and leave no key behind. The last two tests cover lifetime: what a copy shares with
 * its source, and that a key and its compartment can refer to each other and still both be
 * destroyed.
 */
#include "TestEnvironment.h"
#include "TestPki.h"

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/Excecoes.h>

#include <gtest/gtest.h>

using Qor::KMS::API::Chave;
using Qor::KMS::API::Compartimento;
using Qor::Test::TestKey;

namespace {

std::vector<unsigned char> bytesOf(const std::string& text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

// PKCS#1 form of a SubjectPublicKeyInfo, as the openssl command line makes it.
std::vector<unsigned char> pkcs1ByOpenssl(const std::vector<unsigned char>& spki)
{
    // The file names are fixed, so each call overwrites the previous pair; the result is read back
    // into memory before returning.
    const std::string dir = Qor::Test::TestEnvironment::current().tmp();
    Qor::Test::writeFile(dir + "/spki.der", std::string(spki.begin(), spki.end()));
    // A nonzero exit status becomes an empty vector, which callers must check before using the
    // result as a reference.
    if (Qor::Test::run("openssl rsa -pubin -inform DER -in " + dir +
                       "/spki.der -RSAPublicKey_out -outform DER -out " + dir +
                       "/pkcs1.der 2>/dev/null") != 0)
        return {};
    return bytesOf(Qor::Test::readFile(dir + "/pkcs1.der"));
}

} // namespace

TEST(ChaveTest, FreshKeyDefaults)
{
    const Chave chave("uuid-1", "minha chave");
    EXPECT_EQ(chave.getUuid(), "uuid-1");
    EXPECT_EQ(chave.getIdentificador(), "minha chave");
    EXPECT_TRUE(chave.isHabilitado());
    EXPECT_FALSE(chave.possuiRestricaoUso());
    EXPECT_EQ(chave.getProdutoRestricaoUso(), "");
    EXPECT_EQ(chave.getValidadeVinculo(), 0);
    EXPECT_TRUE(chave.getChavePublica().empty());
    EXPECT_EQ(chave.tamanhoModulo(), 0);
    EXPECT_TRUE(chave.modulo().empty());
    EXPECT_FALSE(chave.getCertificado());
    EXPECT_FALSE(chave.getCompartimento());
}

TEST(ChaveTest, BothPublicKeyFormsComeBackAsPkcs1)
{
    for (int bits : {1024, 2048}) {
        const TestKey key = TestKey::rsa(bits);
        const std::vector<unsigned char> esperado = pkcs1ByOpenssl(key.spkiDer());
        ASSERT_FALSE(esperado.empty());
        for (const auto& [forma, der] : {std::make_pair("SPKI", key.spkiDer()),
                                         std::make_pair("PKCS#1", key.pkcs1Der())}) {
            SCOPED_TRACE(std::string(forma) + " " + std::to_string(bits));
            Chave chave("u", "i");
            chave.setChavePublica(der);
            EXPECT_EQ(chave.getChavePublica(), esperado);
            EXPECT_EQ(chave.tamanhoModulo(), bits / 8);
            // The modulus is the bare magnitude: 128 bytes for 1024 bits, 256 for 2048. A DER
            // INTEGER would carry one more leading zero byte, because the top bit is set.
            EXPECT_EQ(chave.modulo().size(), static_cast<std::size_t>(bits / 8));
            // 65537 in big-endian order, without padding.
            EXPECT_EQ(chave.expoente(), (std::vector<unsigned char>{0x01, 0x00, 0x01}));
        }
    }
}

TEST(ChaveTest, PublicKeysThatAreNotRsaAreRefused)
{
    const TestKey rsa = TestKey::cached();
    const std::vector<unsigned char> spki = rsa.spkiDer();
    // The truncated case keeps the first 30 bytes of a valid key, so its outer DER header
    // announces more data than follows.
    const std::pair<const char*, std::vector<unsigned char>> casos[] = {
        {"EC key", TestKey::ec().spkiDer()},
        {"empty", {}},
        {"garbage", bytesOf("garbage bytes")},
        {"truncated", std::vector<unsigned char>(spki.begin(), spki.begin() + 30)},
    };
    for (const auto& [caso, der] : casos) {
        SCOPED_TRACE(caso);
        Chave chave("u", "i");
        // Loading a valid key first makes the final checks meaningful: they show that a failed
        // call clears the earlier key, not just that a new object starts empty.
        chave.setChavePublica(rsa.spkiDer());
        try {
            chave.setChavePublica(der);
            // This records a failure without leaving the test, so the state checks below still run
            // for this case.
            ADD_FAILURE() << "no exception";
        } catch (const Qor::ExcecaoApi& e) {
            EXPECT_EQ(e.message(), "Erro processando chave RSA");
        }
        EXPECT_TRUE(chave.getChavePublica().empty());
        EXPECT_EQ(chave.tamanhoModulo(), 0);
    }
}

TEST(ChaveTest, CopiesShareCertificateAndKeepTheirOwnKey)
{
    auto original = std::make_unique<Chave>("u", "i");
    original->setChavePublica(TestKey::cached().spkiDer());
    Qor::Test::CertSpec perfil;
    original->setCertificado(
        Qor::KMS::API::Certificado(Qor::Test::TestPki::selfSigned(perfil, TestKey::cached()).der()));
    original->setValidadeVinculo(1700000000);
    const Chave copia(*original);
    // Held by value, since the original is destroyed before the comparison.
    const std::vector<unsigned char> publica = original->getChavePublica();
    // Comparing raw pointers checks for the same certificate object, not merely equal content.
    EXPECT_EQ(copia.getCertificado().get(), original->getCertificado().get());
    original.reset();
    EXPECT_EQ(copia.getChavePublica(), publica);
    EXPECT_EQ(copia.getValidadeVinculo(), 1700000000);
}

TEST(ChaveTest, KeyAndCompartmentLinkWithoutKeepingEachOtherAlive)
{
    // Weak observers declared outside the block can report expiry without extending either
    // lifetime.
    std::weak_ptr<Compartimento> compartimentoVisto;
    std::weak_ptr<Chave> chaveVista;
    {
        auto compartimento = std::make_shared<Compartimento>(
            "c-uuid", "comp", "hsm", "Fulano", "123", "", "", Compartimento::Tipo::PIN,
            std::list<std::shared_ptr<Chave>>{});
        auto chave = std::make_shared<Chave>("k-uuid", "chave");
        // The link is made in both directions; if both sides held owning pointers, neither count
        // would reach zero at the end of the block.
        chave->setCompartimento(compartimento);
        compartimento->adicionaChave(chave);
        EXPECT_EQ(chave->getCompartimento(), compartimento);
        EXPECT_EQ(compartimento->getChaves().front(), chave);
        compartimentoVisto = compartimento;
        chaveVista = chave;
    }
    EXPECT_TRUE(compartimentoVisto.expired());
    EXPECT_TRUE(chaveVista.expired());

    // A key held alone outlives its compartment and then reports none.
    auto chave = std::make_shared<Chave>("k", "c");
    {
        // The only owning pointer to this compartment is local to the block, so the key's link
        // must go empty when it closes.
        auto compartimento = std::make_shared<Compartimento>();
        chave->setCompartimento(compartimento);
        EXPECT_TRUE(chave->getCompartimento());
    }
    EXPECT_FALSE(chave->getCompartimento());
}
