/*
 * Drives the PKCS#11 function table to check how a slot shows one key, its certificate and its
 * chain as numbered objects. The fixture leaves an initialized module with a session open on slot
 * 1. A search builds the objects, so busca has to run before an attribute can be read; the handles
 * it gives then go to C_GetAttributeValue, directly or through the fixture's readers. The tests
 * look at lengths, refusals and log lines, at filters, and at a result handed out in steps.
 * Changing the certificate in the test core changes what the next search finds.
 */
#include "LogCapture.h"
#include "NucleoDeTeste.h"

#include <gtest/gtest.h>

#include <cstring>

using Qor::Test::LogCapture;
using Qor::Test::ModuloTest;

namespace {

// The defaults give a null buffer of length 0, the form that asks C_GetAttributeValue for a length
// alone. The attribute keeps the caller's pointer, so the buffer must outlive the call.
CK_ATTRIBUTE atributo(CK_ATTRIBUTE_TYPE tipo, void* valor = nullptr, CK_ULONG tamanho = 0)
{
    return CK_ATTRIBUTE{tipo, valor, tamanho};
}

class ObjetosTest : public ModuloTest {
protected:
    void SetUp() override
    {
        ModuloTest::SetUp();
        // The 2 gives the key a chain of two certificates, which become objects 4 and 5. The
        // compartment is added before C_Initialize, so its slot is there when the session is
        // opened.
        nucleo->adiciona("A", {{"assinatura", true, true, 2}});
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        sessao = abre(1);
    }
    std::string label(CK_OBJECT_HANDLE h)
    {
        char buffer[64];
        CK_ATTRIBUTE a = atributo(CKA_LABEL, buffer, sizeof buffer);
        EXPECT_EQ(f->C_GetAttributeValue(sessao, h, &a, 1), CKR_OK);
        // The length written back ends the string, because the value comes without a terminator.
        return std::string(buffer, a.ulValueLen);
    }
    CK_ULONG ulong(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE tipo)
    {
        CK_ULONG v = 0;
        CK_ATTRIBUTE a = atributo(tipo, &v, sizeof v);
        EXPECT_EQ(f->C_GetAttributeValue(sessao, h, &a, 1), CKR_OK);
        return v;
    }
    // Reads in two calls: with a null buffer the module writes the length, the vector is sized by
    // it, and the second call fills the vector. ulValueLen still holds that size, which tells the
    // second call how much room it has.
    std::vector<unsigned char> bytes(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE tipo)
    {
        CK_ATTRIBUTE a = atributo(tipo);
        EXPECT_EQ(f->C_GetAttributeValue(sessao, h, &a, 1), CKR_OK);
        std::vector<unsigned char> v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(f->C_GetAttributeValue(sessao, h, &a, 1), CKR_OK);
        return v;
    }

    CK_SESSION_HANDLE sessao = 0;
};

} // namespace

TEST_F(ObjetosTest, BeforeTheFirstSearchThereAreNoObjects)
{
    CK_ULONG classe;
    CK_ATTRIBUTE a = atributo(CKA_CLASS, &classe, sizeof classe);
    // Opening a session builds no objects, so even handle 1 is refused until a search has run.
    EXPECT_EQ(f->C_GetAttributeValue(sessao, 1, &a, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjetosTest, CertificateKeysAndChainShareTheKeysIdentity)
{
    // Handles run 1 certificate, 2 public key, 3 private key, then the chain in its order. The
    // parentheses around the vector keep the commas in its braces from splitting the macro's
    // arguments.
    ASSERT_EQ(busca(sessao, {}), (std::vector<CK_OBJECT_HANDLE>{1, 2, 3, 4, 5}));
    EXPECT_EQ(label(1), "assinatura");
    EXPECT_EQ(label(3), "assinatura");
    EXPECT_EQ(label(4), "assinatura-cadeia-0");
    EXPECT_EQ(label(5), "assinatura-cadeia-1");
    EXPECT_EQ(ulong(1, CKA_CLASS), CKO_CERTIFICATE);
    EXPECT_EQ(ulong(2, CKA_CLASS), CKO_PUBLIC_KEY);
    EXPECT_EQ(ulong(3, CKA_CLASS), CKO_PRIVATE_KEY);
    EXPECT_EQ(ulong(1, CKA_KEY_TYPE), CKK_RSA);
    EXPECT_EQ(ulong(2, CKA_MODULUS_BITS), 2048u);
    // A host pairs a certificate with its key by CKA_ID.
    EXPECT_EQ(bytes(1, CKA_ID), bytes(3, CKA_ID));
    EXPECT_EQ(bytes(2, CKA_ID), bytes(3, CKA_ID));
    // CKA_VALUE of the private key gives the bytes of the certificate, not key material.
    EXPECT_EQ(bytes(3, CKA_VALUE), bytes(1, CKA_VALUE));
    EXPECT_EQ(bytes(2, CKA_MODULUS), nucleo->lista.front()->getChaves().front()->modulo());
    EXPECT_EQ(bytes(4, CKA_VALUE), Qor::Test::NucleoDeTeste::cadeiaDeTeste(1)[0].der());
}

// Searches again find the same objects; once the key holds another certificate, the next search
// finds that certificate's objects.
TEST_F(ObjetosTest, ASearchFindsTheObjectsOfTheCertificateTheKeyHoldsNow)
{
    ASSERT_EQ(busca(sessao, {}), (std::vector<CK_OBJECT_HANDLE>{1, 2, 3, 4, 5}));
    const std::vector<unsigned char> antes = bytes(1, CKA_VALUE);
    ASSERT_EQ(busca(sessao, {}), (std::vector<CK_OBJECT_HANDLE>{1, 2, 3, 4, 5}));
    EXPECT_EQ(bytes(1, CKA_VALUE), antes);
    EXPECT_EQ(label(5), "assinatura-cadeia-1");

    const auto outro = Qor::Test::NucleoDeTeste::cadeiaDeTeste(3)[2].der();
    nucleo->lista.front()->getChaves().front()->setCertificado(Qor::KMS::API::Certificado(outro));
    // The new certificate has no chain set, so handles 4 and 5 are gone, and handle 1 now names
    // other bytes: the same number need not mean the same certificate after another search.
    ASSERT_EQ(busca(sessao, {}), (std::vector<CK_OBJECT_HANDLE>{1, 2, 3}));
    EXPECT_EQ(bytes(1, CKA_VALUE), outro);
}

// A stored certificate is read when a search first needs it: the token shows of it what a full
// decode of its bytes gives, and bytes that hold no certificate leave the token without objects.
TEST_F(ObjetosTest, AStoredCertificateShowsWhatItsFullDecodeGives)
{
    using Qor::KMS::API::Certificado;
    auto chave = nucleo->lista.front()->getChaves().front();
    const auto cadeia = Qor::Test::NucleoDeTeste::cadeiaDeTeste(3);
    const std::vector<unsigned char> der = cadeia[2].der(), ca = cadeia[1].der();
    // The lambdas capture the bytes by value, so each has its own copy for whenever the
    // certificate is read.
    auto armazenado = std::make_shared<Certificado>(Certificado::adiado([der] { return der; }));
    armazenado->setCadeia({Certificado::adiado([ca] { return ca; })});
    chave->setCertificado(armazenado);
    ASSERT_EQ(busca(sessao, {}), (std::vector<CK_OBJECT_HANDLE>{1, 2, 3, 4}));
    // Handles 1 and 3 answer with the key's certificate and 4 with that of its chain. The
    // reference, completo, is decoded from the same bytes.
    for (const auto& [handle, bytesDoCertificado] :
         {std::pair<CK_OBJECT_HANDLE, std::vector<unsigned char>>{1, der}, {3, der}, {4, ca}}) {
        SCOPED_TRACE(handle);
        const Certificado completo(bytesDoCertificado);
        EXPECT_EQ(bytes(handle, CKA_VALUE), bytesDoCertificado);
        EXPECT_EQ(bytes(handle, CKA_SUBJECT), completo.getSubject()->getEncoded());
        EXPECT_EQ(bytes(handle, CKA_ISSUER), completo.getIssuer()->getEncoded());
        EXPECT_EQ(bytes(handle, CKA_SERIAL_NUMBER), completo.getSerialNumber());
    }

    // The bad bytes come to light in the search, not in setCertificado, and they take away the
    // four objects found before.
    chave->setCertificado(std::make_shared<Certificado>(Certificado::adiado([] {
        return std::vector<unsigned char>{0x30, 0x03, 0x02, 0x01, 0x01};
    })));
    EXPECT_TRUE(busca(sessao, {}).empty());
}

TEST_F(ObjetosTest, EveryEntryOfATemplateIsAnswered)
{
    busca(sessao, {});
    char rotulo[64];
    char id[64];
    CK_ULONG bits = 0;
    // Entries 0, 1 and 2 share one buffer: the label read back intact shows that the refused
    // entries wrote nothing into it. CKA_ID stands after them to show that a refusal does not end
    // the walk.
    CK_ATTRIBUTE modelo[] = {
        atributo(CKA_LABEL, rotulo, sizeof rotulo),
        atributo(CKA_START_DATE, rotulo, 8),
        atributo(CKA_EC_PARAMS, rotulo, 8),
        atributo(CKA_ID, id, sizeof id),
        atributo(CKA_MODULUS_BITS, &bits, sizeof bits),
    };
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::PKCS11::KmsPkcs11Slot::getAttributeValue"));
    // One refused entry decides the result of the whole call although the others are filled, so a
    // caller has to look at the ulValueLen of each entry.
    EXPECT_EQ(f->C_GetAttributeValue(sessao, 1, modelo, 5), CKR_ATTRIBUTE_TYPE_INVALID);
    log->detach();
    EXPECT_EQ(std::string(rotulo, modelo[0].ulValueLen), "assinatura");
    EXPECT_EQ(modelo[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(modelo[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(std::string(id, modelo[3].ulValueLen), "assinatura");
    // A certificate has no modulus.
    EXPECT_EQ(modelo[4].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // The two lines write the type differently: CKA_START_DATE is 0x110, logged in decimal as 272,
    // and CKA_EC_PARAMS is logged in hexadecimal. The missing modulus of entry 4 logs nothing.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"type invalid: 272",
                                                      "ATRIBUTO DESCONHECIDO! 0x180"}));
}

// The length of a value is asked with a null buffer; a buffer too small gets nothing, and the
// entries after it are answered all the same.
TEST_F(ObjetosTest, ATooSmallBufferIsUnavailableAndGetsNoCutValue)
{
    busca(sessao, {});
    // Nine bytes are one short of the ten of "assinatura"; the x's would show a label that was cut
    // to fit.
    char rotulo[9] = "xxxxxxxx";
    CK_BBOOL sign = CK_FALSE;
    CK_ATTRIBUTE modelo[] = {atributo(CKA_LABEL, rotulo, 9), atributo(CKA_SIGN, &sign, 1)};
    EXPECT_EQ(f->C_GetAttributeValue(sessao, 3, modelo, 2), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(modelo[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_STREQ(rotulo, "xxxxxxxx");
    EXPECT_EQ(sign, CK_TRUE);
    CK_ATTRIBUTE nulo = atributo(CKA_LABEL);
    EXPECT_EQ(f->C_GetAttributeValue(sessao, 3, &nulo, 1), CKR_OK);
    EXPECT_EQ(nulo.ulValueLen, 10u);
    EXPECT_EQ(f->C_GetAttributeValue(sessao, 9, &nulo, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(f->C_GetAttributeValue(77, 3, &nulo, 1), CKR_SESSION_HANDLE_INVALID);
}

// The private parts of the key exist, and are never shown; the other objects have none.
TEST_F(ObjetosTest, PrivatePartsAreSensitive)
{
    busca(sessao, {});
    struct Caso {
        CK_OBJECT_HANDLE objeto;
        CK_ATTRIBUTE_TYPE tipo;
        CK_RV esperado;
    };
    const Caso casos[] = {
        {3, CKA_PRIVATE_EXPONENT, CKR_ATTRIBUTE_SENSITIVE}, {3, CKA_PRIME_1, CKR_ATTRIBUTE_SENSITIVE},
        {3, CKA_PRIME_2, CKR_ATTRIBUTE_SENSITIVE},          {3, CKA_EXPONENT_1, CKR_ATTRIBUTE_SENSITIVE},
        {3, CKA_EXPONENT_2, CKR_ATTRIBUTE_SENSITIVE},       {3, CKA_COEFFICIENT, CKR_ATTRIBUTE_SENSITIVE},
        {2, CKA_PRIVATE_EXPONENT, CKR_ATTRIBUTE_TYPE_INVALID},
        {1, CKA_COEFFICIENT, CKR_ATTRIBUTE_TYPE_INVALID},
    };
    for (const Caso& c : casos) {
        unsigned char valor[512];
        CK_ATTRIBUTE a = atributo(c.tipo, valor, sizeof valor);
        EXPECT_EQ(f->C_GetAttributeValue(sessao, c.objeto, &a, 1), c.esperado) << c.tipo;
        // The 512 bytes offered are more than a 2048-bit key needs for these values, so the
        // unavailable length comes from the refusal and not from lack of room.
        EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION) << c.tipo;
    }
    EXPECT_EQ(ulong(3, CKA_CLASS), CKO_PRIVATE_KEY);
}

TEST_F(ObjetosTest, SearchFilters)
{
    CK_OBJECT_CLASS segredo = CKO_SECRET_KEY, privada = CKO_PRIVATE_KEY, cert = CKO_CERTIFICATE;
    // The array has 11 bytes with its terminator; the filters pass 10, since the stored CKA_ID has
    // none.
    char id[] = "assinatura";
    CK_BBOOL verdadeiro = CK_TRUE;
    CK_ULONG rsa = CKK_RSA, qualquer = 77;
    std::vector<unsigned char> sujeito = Qor::Test::TestPki::nameDer({{"C", "BR"}, {"CN", "assinatura"}});
    auto valorCa = Qor::Test::NucleoDeTeste::cadeiaDeTeste(2)[1].der();

    EXPECT_TRUE(busca(sessao, {atributo(CKA_CLASS, &segredo, sizeof segredo)}).empty());
    // The chain certificates are not the key's: their CKA_ID differs.
    EXPECT_EQ(busca(sessao, {atributo(CKA_ID, id, 10)}), (std::vector<CK_OBJECT_HANDLE>{1, 2, 3}));
    // An object must match every entry: the ID leaves 1, 2 and 3, and the class then leaves 3.
    EXPECT_EQ(busca(sessao, {atributo(CKA_ID, id, 10), atributo(CKA_CLASS, &privada, sizeof privada)}),
              std::vector<CK_OBJECT_HANDLE>{3});
    // The type 77 is accepted and takes nothing away: the value of this filter does not narrow the
    // search.
    EXPECT_EQ(busca(sessao, {atributo(CKA_CLASS, &cert, sizeof cert),
                             atributo(CKA_CERTIFICATE_TYPE, &qualquer, sizeof qualquer)}),
              (std::vector<CK_OBJECT_HANDLE>{1, 4, 5}));
    EXPECT_EQ(busca(sessao, {atributo(CKA_SUBJECT, sujeito.data(), sujeito.size()),
                             atributo(CKA_CLASS, &cert, sizeof cert)}),
              std::vector<CK_OBJECT_HANDLE>{1});
    EXPECT_EQ(busca(sessao, {atributo(CKA_VALUE, valorCa.data(), valorCa.size())}),
              std::vector<CK_OBJECT_HANDLE>{5});
    // Only the private key signs.
    EXPECT_EQ(busca(sessao, {atributo(CKA_SIGN, &verdadeiro, 1), atributo(CKA_TOKEN, &verdadeiro, 1)}),
              std::vector<CK_OBJECT_HANDLE>{3});
    EXPECT_EQ(busca(sessao, {atributo(CKA_KEY_TYPE, &rsa, sizeof rsa), atributo(CKA_CLASS, &privada, sizeof privada)}),
              std::vector<CK_OBJECT_HANDLE>{3});

    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::PKCS11::KmsPkcs11Session::selecionaObjetos"));
    // A filter type that is not supported fails the search instead of being skipped, which would
    // find too much. The log shows the type in hexadecimal, and CKA_APPLICATION is 0x10.
    EXPECT_TRUE(busca(sessao, {atributo(CKA_APPLICATION, id, 3)}, CKR_ATTRIBUTE_TYPE_INVALID).empty());
    log->detach();
    EXPECT_EQ(log->lines(), std::vector<std::string>{"Filtro: Inválido!!! 10"});

    CK_ATTRIBUTE quatro[] = {atributo(CKA_CLASS, &cert, sizeof cert), atributo(CKA_TOKEN, &verdadeiro, 1),
                             atributo(CKA_ISSUER, id, 3), atributo(CKA_SERIAL_NUMBER, id, 3)};
    // No session 999 was opened, yet the answer is about the template: it is judged before the
    // session handle.
    EXPECT_EQ(f->C_FindObjectsInit(999, quatro, 4), CKR_ATTRIBUTE_TYPE_INVALID);
    // Four bytes are too few for a CK_ULONG of eight, and a null pointer with a length of 5 has no
    // value to compare. Both fail in C_FindObjectsInit, not later in C_FindObjects.
    CK_ATTRIBUTE curto = atributo(CKA_CLASS, &cert, 4);
    EXPECT_EQ(f->C_FindObjectsInit(sessao, &curto, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_ATTRIBUTE nulo = atributo(CKA_LABEL, nullptr, 5);
    EXPECT_EQ(f->C_FindObjectsInit(sessao, &nulo, 1), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(ObjetosTest, FindObjectsHandsOutTheResultInSteps)
{
    ASSERT_EQ(f->C_FindObjectsInit(sessao, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE h[2];
    std::vector<CK_ULONG> passos;
    // Five objects in steps of two come as 2, 2 and 1; the 0 that follows, still with CKR_OK,
    // marks the end. Starting n at 99 exposes a call that leaves it unwritten.
    for (int i = 0; i < 4; ++i) {
        CK_ULONG n = 99;
        ASSERT_EQ(f->C_FindObjects(sessao, h, 2, &n), CKR_OK);
        passos.push_back(n);
    }
    EXPECT_EQ(passos, (std::vector<CK_ULONG>{2, 2, 1, 0}));
    CK_ULONG n = 99;
    // A null array is accepted when there is room for 0 handles, but the count must have a place
    // to go.
    EXPECT_EQ(f->C_FindObjects(sessao, nullptr, 0, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(f->C_FindObjects(sessao, h, 2, nullptr), CKR_ARGUMENTS_BAD);
}
