/*
 * Checks which credential kinds a compartment takes and what it keeps when copied. The helper
 * compartimentoDe fills the descriptive fields with fixed values, so a test varies just the kind,
 * the uuid and the identifier. Kinds arrive as plain ints and are cast, which lets the tests try
 * numbers outside the enumeration.
 */
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/Excecoes.h>

#include <gtest/gtest.h>

using Qor::KMS::API::Chave;
using Qor::KMS::API::Compartimento;

namespace {
Compartimento compartimentoDe(int tipo, const std::string& uuid = "uuid",
                              const std::string& identificador = "id")
{
    return Compartimento(uuid, identificador, "hsm", "Titular", "12345678900", "Empresa",
                         "12345678000199", static_cast<Compartimento::Tipo>(tipo), {});
}
} // namespace

TEST(CompartimentoTest, OnlyPinOtpPscAndUndefinedKindsAreAccepted)
{
    for (int tipo = -1; tipo <= 12; ++tipo) {
        SCOPED_TRACE(tipo);
        // Kind 9 must throw although it has a name, and -1 and 12 must throw as casts from beyond
        // the two ends of the 0 to 11 range.
        const bool aceito = tipo == 0 || tipo == 8 || tipo == 10 || tipo == 11;
        try {
            const Compartimento c = compartimentoDe(tipo);
            EXPECT_TRUE(aceito);
            EXPECT_EQ(c.getTipo(), tipo);
        } catch (const Qor::KMS::API::ExcecaoCredencialNaoSuportada& e) {
            EXPECT_FALSE(aceito);
            EXPECT_EQ(e.message(), "O método de autenticação utilizado não é suportado para "
                                   "esta operação neste compartimento");
            EXPECT_EQ(e.key(), "kms.erro.cliente.credencial.naoSuportada");
        }
    }
    Compartimento c;
    EXPECT_EQ(c.getTipo(), Compartimento::Tipo::INDEFINIDO);
    EXPECT_THROW(c.setTipo(Compartimento::Tipo::TOKEN_ASSINATURA),
                 Qor::KMS::API::ExcecaoCredencialNaoSuportada);
    // The refused call must leave the old kind in place.
    EXPECT_EQ(c.getTipo(), Compartimento::Tipo::INDEFINIDO);
}

TEST(CompartimentoTest, IdentityIsTheUuidAndCopiesShareTheKeys)
{
    // Kind and identifier differ here, yet the shared uuid makes the two equal.
    EXPECT_EQ(compartimentoDe(0, "mesmo", "um"), compartimentoDe(8, "mesmo", "outro"));
    EXPECT_NE(compartimentoDe(0, "um"), compartimentoDe(0, "outro"));

    Compartimento original = compartimentoDe(10);
    original.adicionaChave(std::make_shared<Chave>("k1", "primeira"));
    original.adicionaChave(std::make_shared<Chave>("k2", "segunda"));
    original.setRestricoes({{true, "produto", "desktop"}});
    const Compartimento copia(original);
    ASSERT_EQ(copia.getChaves().size(), 2u);
    // Compares pointers, so it holds only if both lists refer to the same Chave object rather than
    // to an equal one.
    EXPECT_EQ(copia.getChaves().front(), original.getChaves().front());
    EXPECT_EQ(copia.getChaves().back()->getUuid(), "k2");
    EXPECT_EQ(copia.getRestricoes().at(0).value, "desktop");
    EXPECT_EQ(copia.getVinculoCnpj(), "12345678000199");
}
