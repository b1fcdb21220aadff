/*
 * Checks the credential types: the mapping between kinds and texts, the PIN hash, the PIN and OTP
 * pair inside a PSC credential, and the wiping of secrets. The expected PIN hash comes from the
 * openssl command, so the test needs that tool and a writable temporary folder.
 */
#include "TestEnvironment.h"

#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>

#include <gtest/gtest.h>

using namespace Qor::KMS::API::Credenciais;

TEST(CredencialTest, KindTextsBothWays)
{
    // The numbers are written out rather than taken from the enumeration, so reordering it fails
    // here.
    const std::pair<int, const char*> tabela[] = {
        {0, "PIN"}, {1, "PIN_CIFRADO"}, {2, "PIN_SEMANTICO"}, {3, "PUK"},
        {4, "PUK_CIFRADO"}, {5, "PUK_SEMANTICO"}, {6, "VOUCHER"}, {7, "VOUCHER_CIFRADO"},
        {8, "OTP"}, {9, "TOKEN_ASSINATURA"}, {10, "PSC"}, {11, "INDEFINIDO"},
    };
    for (const auto& [valor, texto] : tabela) {
        SCOPED_TRACE(texto);
        EXPECT_EQ(Credencial::tipoToString(static_cast<Credencial::Tipo>(valor)), texto);
        EXPECT_EQ(Credencial::tipoFromString(texto), valor);
    }
    // Matching is exact: another case, a stray blank or line end, or a mere prefix such as TOKEN
    // falls back to 11, the value of INDEFINIDO.
    for (const char* desconhecido : {"pin", "PIN ", " PIN", "", "PSC\n", "TOKEN"}) {
        SCOPED_TRACE(desconhecido);
        EXPECT_EQ(Credencial::tipoFromString(desconhecido), 11);
    }
    for (int foraDaTabela : {-1, 12, 1000})
        EXPECT_EQ(Credencial::tipoToString(static_cast<Credencial::Tipo>(foraDaTabela)), "");
}

TEST(CredencialTest, PinHashIsTheSha256OfTheValue)
{
    for (const char* valor : {"1234", "", "senha com acentuação"}) {
        SCOPED_TRACE(valor);
        const std::string file = Qor::Test::TestEnvironment::current().tmp() + "/pin";
        Qor::Test::writeFile(file, valor);
        std::string esperado = Qor::Test::capture("openssl dgst -sha256 -r " + file);
        // With -r openssl prints the digest first, then a space and the file name, so the text
        // before the first space is the hash.
        esperado = esperado.substr(0, esperado.find(' '));
        const PIN pin(valor);
        EXPECT_EQ(pin.getHash(), esperado);
        EXPECT_EQ(pin.getHash().size(), 64u);
        EXPECT_EQ(pin.getTipo(), Credencial::PIN);
        EXPECT_EQ(pin.getValor(), valor);
    }
}

TEST(CredencialTest, PscCarriesAPlainPinAndAnOtp)
{
    const CredencialPSC psc(PIN("4321"), OTP("987654"));
    EXPECT_EQ(psc.getTipo(), Credencial::PSC);
    EXPECT_EQ(psc.getValor(), "");
    ASSERT_TRUE(psc.getPin());
    EXPECT_EQ(psc.getPin()->getTipo(), Credencial::PIN);
    EXPECT_EQ(psc.getPin()->getValor(), "4321");
    // The held pin must be a plain credential, not one of the hash-carrying type.
    EXPECT_EQ(dynamic_cast<CredencialComHash*>(psc.getPin().get()), nullptr);
    EXPECT_EQ(psc.getOtp()->getTipo(), Credencial::OTP);
    EXPECT_EQ(psc.getOtp()->getValor(), "987654");

    const TokenAssinatura token("segredo", "t-uuid", "WINWORD.EXE");
    EXPECT_EQ(token.getTipo(), Credencial::TOKEN_ASSINATURA);
    EXPECT_EQ(token.getValor(), "segredo");
    EXPECT_EQ(token.getUuid(), "t-uuid");
    EXPECT_EQ(token.getAplicacao(), "WINWORD.EXE");
}

TEST(CredencialTest, SecretsAreOverwrittenWithZeros)
{
    std::string segredo = "um segredo longo o bastante para o heap";
    const std::size_t tamanho = segredo.size();
    apagaSegredo(segredo);
    // The length stays as it was and each character becomes zero, so the text is overwritten
    // rather than cleared.
    EXPECT_EQ(segredo, std::string(tamanho, '\0'));
}
