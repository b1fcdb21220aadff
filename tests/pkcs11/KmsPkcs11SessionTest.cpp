/*
 * Drives signing through the PKCS#11 function table against a test core that takes the place of
 * the remote service and records what it is asked. The fixture leaves a session on slot 1 with a
 * signature begun on object 3, the private key; tests finish it, begin another with reinicia, or
 * open more sessions. They follow the operation through length queries, short buffers and data in
 * parts, and check how exceptions become return codes, alerts and removals. The last ones sign on
 * several threads, also while C_Finalize runs. One test without the fixture checks how the hash
 * kind is chosen.
 */
#include "LogCapture.h"
#include "NucleoDeTeste.h"
#include "Poll.h"

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/PKCS11/TipoDeHash.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/Portal/Excecoes.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using Qor::KMS::API::ContextoDeAssinatura;
using Qor::Test::LogCapture;
using Qor::Test::ModuloTest;

namespace {

class AssinaturaTest : public ModuloTest {
protected:
    void SetUp() override
    {
        ModuloTest::SetUp();
        // Each of the two keys gets a slot of its own: "assinatura" is slot 1 and "outra" slot 2,
        // which the thread test uses as well.
        nucleo->adiciona("A", {{"assinatura", true, true, 1}, {"outra"}});
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        sessao = iniciaAssinatura(1);
    }
    CK_SESSION_HANDLE iniciaAssinatura(CK_SLOT_ID slot)
    {
        const CK_SESSION_HANDLE s = abre(slot);
        // The search builds the slot's objects; without it handle 3 would not exist and C_SignInit
        // would fail.
        busca(s, {});
        CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
        EXPECT_EQ(f->C_SignInit(s, &m, 3), CKR_OK);
        return s;
    }
    // Returns the result instead of checking it, so that a test can assert that the operation
    // before has really ended: while one is active the answer is CKR_OPERATION_ACTIVE.
    CK_RV reinicia()
    {
        CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
        return f->C_SignInit(sessao, &m, 3);
    }
    // Takes the data by value because C_Sign wants a pointer to non-const bytes. The 512 bytes of
    // room exceed the 256 of a signature, so this helper does not run into CKR_BUFFER_TOO_SMALL.
    CK_RV assina(std::vector<unsigned char> dados, std::vector<unsigned char>* assinatura = nullptr)
    {
        std::vector<unsigned char> saida(512);
        CK_ULONG n = saida.size();
        const CK_RV rv = f->C_Sign(sessao, dados.data(), dados.size(), saida.data(), &n);
        if (assinatura)
            *assinatura = std::vector<unsigned char>(saida.begin(), saida.begin() + n);
        return rv;
    }

    CK_SESSION_HANDLE sessao = 0;
};

// Appends digest bytes of 0xAB to the prefix. With sha256Info, 19 + 32 gives 51 bytes; with
// sha1Info, 15 + 20 gives 35.
std::vector<unsigned char> prefixado(std::vector<unsigned char> prefixo, std::size_t digest)
{
    prefixo.resize(prefixo.size() + digest, 0xAB);
    return prefixo;
}

const std::vector<unsigned char> sha256Info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const std::vector<unsigned char> sha1Info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                             0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

} // namespace

TEST(TipoDeHashTest, KindChosenByLengthAndDigestInfoPrefix)
{
    using H = ContextoDeAssinatura::Hash;
    struct Caso {
        std::vector<unsigned char> dados;
        H::Algoritmo algoritmo;
        bool codificar;
    };
    // A bare digest is known by its length alone and still needs its algorithm encoded, hence
    // true. Data that already begins with a DigestInfo prefix gets false, or it would be wrapped
    // twice. Prefix and length must agree: sha1Info with 24 bytes makes 39 and is UNKNOWN. So are
    // 48 bytes, though that is the length of a SHA-384 digest, and empty data.
    const Caso casos[] = {
        {std::vector<unsigned char>(16), H::MD5, true},
        {std::vector<unsigned char>(20), H::SHA1, true},
        {std::vector<unsigned char>(32), H::SHA256, true},
        {std::vector<unsigned char>(36), H::MD5SHA1, true},
        {std::vector<unsigned char>(64), H::SHA512, true},
        {prefixado(sha1Info, 20), H::SHA1, false},
        {prefixado(sha256Info, 32), H::SHA256, false},
        // Lengths of a DigestInfo whose bytes are no DigestInfo are signed as given.
        {std::vector<unsigned char>(51, 0x11), H::UNKNOWN, false},
        {std::vector<unsigned char>(35, 0x11), H::UNKNOWN, false},
        {prefixado(sha1Info, 24), H::UNKNOWN, false},
        {std::vector<unsigned char>(48), H::UNKNOWN, false},
        {{}, H::UNKNOWN, false},
    };
    for (const Caso& c : casos) {
        const auto tipo = Qor::KMS::PKCS11::TipoDeHash::hashKindFromLength(c.dados);
        EXPECT_EQ(tipo.algoritmo, c.algoritmo) << c.dados.size();
        EXPECT_EQ(tipo.codificarAlgoritmo, c.codificar) << c.dados.size();
    }
}

TEST_F(AssinaturaTest, TheContextNamesTheSlotsKeyAndCarriesTheBytesUnchanged)
{
    const auto dados = prefixado(sha256Info, 32);
    std::vector<unsigned char> assinatura;
    ASSERT_EQ(assina(dados, &assinatura), CKR_OK);
    // The test core's signatures carry their number in each byte: 1 for the first, 3 for the third
    // in the next test. This tells a kept signature from a new one.
    EXPECT_EQ(assinatura, std::vector<unsigned char>(256, 1));
    ASSERT_EQ(nucleo->contextos.size(), 1u);
    const ContextoDeAssinatura& c = nucleo->contextos[0];
    EXPECT_EQ(c.getIdentificadorDaChave(), "assinatura");
    EXPECT_EQ(c.getUuidChave(), "A-k1");
    EXPECT_FALSE(c.getCodificarAlgoritmo());
    ASSERT_EQ(c.getHashes().size(), 1u);
    EXPECT_EQ(c.getHashes().front().getValor(), dados);
    EXPECT_EQ(c.getHashes().front().getAlgoritmo(), ContextoDeAssinatura::Hash::SHA256);
    // The signature ended the operation: signing again needs a C_SignInit of its own.
    EXPECT_EQ(assina(dados), CKR_OPERATION_NOT_INITIALIZED);
    // The refused call did not reach the core, so the count stays at 1.
    EXPECT_EQ(nucleo->assinaturas, 1);
    ASSERT_EQ(reinicia(), CKR_OK);
    ASSERT_EQ(assina(dados), CKR_OK);
    EXPECT_EQ(nucleo->assinaturas, 2);
}

TEST_F(AssinaturaTest, LengthQueryAndTooSmallBufferKeepOneRemoteSignature)
{
    std::vector<unsigned char> dados(32, 7);
    CK_ULONG n = 0;
    // A null buffer asks only for the length. It is answered without the remote service, and the
    // operation stays open.
    ASSERT_EQ(f->C_Sign(sessao, dados.data(), dados.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(nucleo->assinaturas, 0);

    std::vector<unsigned char> curto(100, 0xEE);
    n = curto.size();
    // The signature is made here, although it does not fit, and is kept for a later call. The
    // caller gets the needed length in n and not a byte of the signature.
    ASSERT_EQ(f->C_Sign(sessao, dados.data(), dados.size(), curto.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(curto, std::vector<unsigned char>(100, 0xEE));
    // A length of 0 with a real pointer is a buffer too small, not a length query. It is answered
    // from the kept signature, so the count remains 1.
    n = 0;
    ASSERT_EQ(f->C_Sign(sessao, dados.data(), dados.size(), curto.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(nucleo->assinaturas, 1);

    std::vector<unsigned char> assinatura(256);
    n = assinatura.size();
    ASSERT_EQ(f->C_Sign(sessao, dados.data(), dados.size(), assinatura.data(), &n), CKR_OK);
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(assinatura, std::vector<unsigned char>(256, 1));
    EXPECT_EQ(nucleo->assinaturas, 1);

    // Other data is never answered with the kept signature.
    ASSERT_EQ(reinicia(), CKR_OK);
    // The short buffer makes the core sign a second time and keep the result. Changing the first
    // byte from 7 to 8 then makes the kept signature unfit, and the bytes of value 3 prove that a
    // third one was made.
    n = 10;
    ASSERT_EQ(f->C_Sign(sessao, dados.data(), dados.size(), curto.data(), &n), CKR_BUFFER_TOO_SMALL);
    dados[0] = 8;
    n = assinatura.size();
    ASSERT_EQ(f->C_Sign(sessao, dados.data(), dados.size(), assinatura.data(), &n), CKR_OK);
    EXPECT_EQ(assinatura, std::vector<unsigned char>(256, 3));
}

// A refused C_SignInit leaves the session as it was: with its operation, or without one.
TEST_F(AssinaturaTest, ARefusedSignInitChangesNothing)
{
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // CKM_SHA256_RSA_PKCS is not supported either, as the second session shows below; the answer
    // here is about the active operation, so that is checked before the mechanism.
    EXPECT_EQ(f->C_SignInit(sessao, &sha256, 3), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(assina(std::vector<unsigned char>(20)), CKR_OK);

    // No search is run in this session: the objects belong to the slot, and the fixture's search
    // has already built them. Handle 1 is the certificate and 2 the public key, and each is
    // refused with a code of its own.
    const CK_SESSION_HANDLE outra = abre(1);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(f->C_SignInit(outra, &sha256, 3), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f->C_SignInit(outra, &rsa, 1), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(f->C_SignInit(outra, &rsa, 2), CKR_KEY_FUNCTION_NOT_PERMITTED);
    std::vector<unsigned char> dados(20), saida(256);
    CK_ULONG n = saida.size();
    EXPECT_EQ(f->C_Sign(outra, dados.data(), dados.size(), saida.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    // The one signature is that of the first session; the refused calls added none.
    EXPECT_EQ(nucleo->assinaturas, 1);
}

TEST_F(AssinaturaTest, DataInPartsIsSignedAsOne)
{
    const auto dados = prefixado(sha256Info, 32);
    // The 51 bytes arrive as 10 and 41, cutting through the 19-byte prefix. SHA256 can be
    // recognized only if the parts are joined before the hash kind is chosen. The const_cast is
    // there because the function takes a non-const pointer.
    ASSERT_EQ(f->C_SignUpdate(sessao, const_cast<CK_BYTE*>(dados.data()), 10), CKR_OK);
    ASSERT_EQ(f->C_SignUpdate(sessao, const_cast<CK_BYTE*>(dados.data()) + 10, dados.size() - 10), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_SignFinal(sessao, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 256u);
    std::vector<unsigned char> saida(256);
    n = 8;
    // As with C_Sign, a short buffer leaves the operation open and the signature kept: three calls
    // of C_SignFinal make one context.
    ASSERT_EQ(f->C_SignFinal(sessao, saida.data(), &n), CKR_BUFFER_TOO_SMALL);
    n = saida.size();
    ASSERT_EQ(f->C_SignFinal(sessao, saida.data(), &n), CKR_OK);
    EXPECT_EQ(saida, std::vector<unsigned char>(256, 1));
    ASSERT_EQ(nucleo->contextos.size(), 1u);
    EXPECT_EQ(nucleo->contextos[0].getHashes().front().getValor(), dados);
    EXPECT_EQ(nucleo->contextos[0].getHashes().front().getAlgoritmo(), ContextoDeAssinatura::Hash::SHA256);
}

TEST_F(AssinaturaTest, FailuresOfTheRemoteSignatureMapToResults)
{
    // lanca runs inside the test core's signature; the three counts are what the failure must
    // leave behind in the core besides its return code.
    struct Caso {
        std::function<void()> lanca;
        CK_RV esperado;
        std::size_t alertas, compartimentosRemovidos, tokensRemovidos;
    };
    using namespace Qor::KMS;
    CK_ULONG semTamanho = 0;
    f->C_Sign(sessao, nullptr, 0, nullptr, nullptr); // a bad argument ends the operation
    EXPECT_EQ(f->C_Sign(sessao, nullptr, 0, nullptr, &semTamanho), CKR_OPERATION_NOT_INITIALIZED);
    // An unknown user costs an alert and the compartment, an expired pre-authorization the token;
    // the other cases remove nothing. The last case throws nothing: the core then returns an empty
    // list, and a success without a signature is a device error too.
    const Caso casos[] = {
        {[] { throw Plugin::ExcecaoOperacaoCancelada(); }, CKR_FUNCTION_CANCELED, 0, 0, 0},
        {[] { throw Conf::ExcecaoCertificadoUsoRestrito("restrita", "k"); }, CKR_KEY_FUNCTION_NOT_PERMITTED, 1, 0, 0},
        {[] { throw API::ExcecaoUsuarioInexistente("sem usuário"); }, CKR_SLOT_ID_INVALID, 1, 1, 0},
        {[] { throw API::ExcecaoAutenticacaoUsuarioBloqueado(); }, CKR_PIN_LOCKED, 0, 0, 0},
        {[] { throw API::ExcecaoAutenticacaoUsuarioDesabilitado(); }, CKR_PIN_LOCKED, 0, 0, 0},
        {[] { throw API::ExcecaoTokenPreAutorizacaoTempoExpirado(); }, CKR_FUNCTION_CANCELED, 0, 0, 1},
        {[] { throw API::ExcecaoAutenticacaoOtp(); }, CKR_FUNCTION_FAILED, 0, 0, 0},
        {[] { throw API::ExcecaoTimeout(); }, CKR_DEVICE_ERROR, 0, 0, 0},
        {[] { throw Qor::Portal::ExcecaoPortalDemorado(); }, CKR_FUNCTION_FAILED, 0, 0, 0},
        {[] { throw API::ExcecaoAssinaturaNaoConfere("não confere", "k"); }, CKR_DEVICE_ERROR, 0, 0, 0},
        {[] { throw std::runtime_error("x"); }, CKR_DEVICE_ERROR, 0, 0, 0},
        {[] { throw Conf::ExcecaoConfigCompartimentoIndisponivel("x", "k"); }, CKR_DEVICE_ERROR, 0, 0, 0},
        {[] { return; }, CKR_DEVICE_ERROR, 0, 0, 0},
    };
    for (const Caso& c : casos) {
        // CKR_OK here also proves that the failure of the case before ended its operation.
        ASSERT_EQ(reinicia(), CKR_OK);
        nucleo->alertas.clear();
        nucleo->compartimentosRemovidos.clear();
        nucleo->tokensRemovidos.clear();
        // The lambda refers to c, which lives for one turn of the loop, so it must be replaced
        // before anything signs after the loop.
        nucleo->assinatura = [&](const ContextoDeAssinatura&) {
            c.lanca();
            return std::list<std::vector<unsigned char>>{};
        };
        // The pointer difference is the index of the case in the table, shown when a check fails.
        EXPECT_EQ(assina(std::vector<unsigned char>(20)), c.esperado) << &c - casos;
        EXPECT_EQ(nucleo->alertas.size(), c.alertas) << &c - casos;
        EXPECT_EQ(nucleo->compartimentosRemovidos.size(), c.compartimentosRemovidos) << &c - casos;
        EXPECT_EQ(nucleo->tokensRemovidos.size(), c.tokensRemovidos) << &c - casos;
    }
    EXPECT_EQ(nucleo->tokensRemovidos, std::vector<std::string>{});

    // A login service slow to renew the account's login is one line of the log, and nothing else.
    ASSERT_EQ(reinicia(), CKR_OK);
    // The return type has to be written out: a body that only throws would be deduced as void,
    // which does not fit the signature callback.
    nucleo->assinatura = [](const ContextoDeAssinatura&) -> std::list<std::vector<unsigned char>> {
        throw Qor::Portal::ExcecaoPortalDemorado();
    };
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::PKCS11::KmsPkcs11Session::sign"));
    EXPECT_EQ(assina(std::vector<unsigned char>(20)), CKR_FUNCTION_FAILED);
    log->detach();
    EXPECT_EQ(log->lines(), std::vector<std::string>{Qor::Portal::ExcecaoPortalDemorado().fullText()});
}

TEST_F(AssinaturaTest, ACompartmentMissingFromTheStoreEndsWithItsOwnWarning)
{
    struct Falha : Qor::KMS::PKCS11::Nucleo {};
    nucleo->assinatura = [](const ContextoDeAssinatura&) -> std::list<std::vector<unsigned char>> {
        throw Qor::KMS::API::ExcecaoUsuarioInexistente("sem usuário");
    };
    // Removing the compartment fails because the store no longer has it.
    class NucleoSemCompartimento : public Qor::Test::NucleoDeTeste {
    public:
        void removeCompartimento(const Qor::KMS::API::Compartimento&) override
        {
            throw Qor::KMS::Conf::ExcecaoConfigCompartimentoIndisponivel("x", "k");
        }
    };
    auto outro = std::make_shared<NucleoSemCompartimento>();
    outro->adiciona("A", {{"assinatura"}});
    outro->assinatura = nucleo->assinatura;
    // The core is exchanged while the module is finalized, and C_Initialize then builds the slots
    // from the new one. Sessions do not outlive C_Finalize, so sessao has to be opened again.
    f->C_Finalize(nullptr);
    Qor::KMS::PKCS11::KmsPkcs11::getInstance().setNucleo(outro);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    sessao = iniciaAssinatura(1);
    // The result is the same as when the removal succeeds; the exception from the removal does not
    // replace it. What changes is the alert, and there is one, not two.
    EXPECT_EQ(assina(std::vector<unsigned char>(20)), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(outro->alertas.size(), 1u);
    EXPECT_EQ(outro->alertas[0], "Atenção!|Compartimento Titular - Empresanão cadastrado. Você deve "
                                 "cadastrar o compartimento para efetuar essa operação");
}

TEST_F(AssinaturaTest, ACompartmentStaysAliveWithItsSlot)
{
    // A weak_ptr does not keep the compartment alive, so once the list is cleared it shows whether
    // the module still holds it. It does until C_Finalize, and a signature in between still
    // reaches compartment "A".
    std::weak_ptr<Qor::KMS::API::Compartimento> compartimento = nucleo->lista.front();
    nucleo->lista.clear();
    ASSERT_FALSE(compartimento.expired());
    EXPECT_EQ(assina(std::vector<unsigned char>(32)), CKR_OK);
    EXPECT_EQ(nucleo->uuidsCompartimento, std::vector<std::string>{"A"});
    f->C_Finalize(nullptr);
    EXPECT_TRUE(compartimento.expired());
}

// Sessions on several threads at once: searches, attribute reads and signatures.
TEST_F(AssinaturaTest, SessionsOnManyThreads)
{
    // Each signature repeats the first byte of its data, so one handed to the wrong session is
    // noticed by the thread that gets it.
    nucleo->assinatura = [](const ContextoDeAssinatura& c) {
        return std::list<std::vector<unsigned char>>{std::vector<unsigned char>(256, c.getHashes().front().getValor()[0])};
    };
    std::atomic<int> falhas{0};
    std::vector<std::thread> threads;
    // Eight threads share two slots, four on each, so they meet on the same objects. Failures go
    // into an atomic counter and are checked once, after the join.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE s = 0;
            if (f->C_OpenSession(1 + t % 2, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
                ++falhas;
                return;
            }
            for (int i = 0; i < 30; ++i) {
                if (f->C_FindObjectsInit(s, nullptr, 0) != CKR_OK)
                    ++falhas;
                CK_OBJECT_HANDLE h[8];
                CK_ULONG n = 0;
                f->C_FindObjects(s, h, 8, &n);
                f->C_FindObjectsFinal(s);
                unsigned char sujeito[512];
                CK_ATTRIBUTE a{CKA_SUBJECT, sujeito, sizeof sujeito};
                if (f->C_GetAttributeValue(s, 1, &a, 1) != CKR_OK)
                    ++falhas;
                CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
                f->C_SignInit(s, &m, 3);
                // The first byte is t * 30 + i, at most 7 * 30 + 29 = 239. It fits a byte, so no
                // two of the 240 signatures share their data.
                std::vector<unsigned char> dados(32, static_cast<unsigned char>(t * 30 + i)), saida(256);
                CK_ULONG len = saida.size();
                if (f->C_Sign(s, dados.data(), dados.size(), saida.data(), &len) != CKR_OK ||
                    saida != std::vector<unsigned char>(256, dados[0]))
                    ++falhas;
            }
            f->C_CloseSession(s);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(falhas, 0);
    EXPECT_EQ(nucleo->assinaturas, 240);
}

// Signatures on several threads are inside the module when C_Finalize begins: it ends keyhub's
// work only once each has ended, and none answers CKR_OK, though the service signed.
TEST_F(AssinaturaTest, SignaturesInsideWhenFinalizeBeginsEndBeforeItAndAnswerNoSuccess)
{
    // All signatures wait on this one promise. The future is shared because several threads wait
    // on it, which a plain std::future does not allow.
    std::promise<void> solta;
    const std::shared_future<void> soltas = solta.get_future().share();
    std::atomic<int> dentro{0}, assinadas{0};
    // dentro counts those that have come in and assinadas those that have signed; the wait between
    // them holds each thread inside the module.
    nucleo->assinatura = [&](const ContextoDeAssinatura&) {
        ++dentro;
        soltas.wait();
        ++assinadas;
        return std::list<std::vector<unsigned char>>{std::vector<unsigned char>(256, 1)};
    };
    std::vector<CK_SESSION_HANDLE> sessoes{sessao};
    for (int i = 0; i < 3; ++i)
        sessoes.push_back(iniciaAssinatura(1));
    std::vector<std::future<CK_RV>> assinaturas;
    // std::launch::async is required: a deferred task would start only at get(), and the four
    // would never be inside together.
    for (CK_SESSION_HANDLE s : sessoes)
        assinaturas.push_back(std::async(std::launch::async, [this, s] {
            std::vector<unsigned char> dados(32, 0xAB), saida(256);
            CK_ULONG n = saida.size();
            return f->C_Sign(s, dados.data(), dados.size(), saida.data(), &n);
        }));
    // Had they not all come in, the rest still ends: it releases them.
    EXPECT_TRUE(Qor::Test::pollUntil([&] { return dentro == 4; }));

    std::promise<void> comecou;
    // Signals that C_Finalize is under way. The signatures are released only after this, so they
    // cannot finish before it begins. The promise can be set once, so a second call of this hook
    // would throw.
    nucleo->aoInterromper = [&] { comecou.set_value(); };
    // The -1 tells a hook that never ran from one that ran before any signature was done.
    int assinadasAoEncerrar = -1;
    nucleo->aoEncerrar = [&] { assinadasAoEncerrar = assinadas; };
    auto fim = std::async(std::launch::async, [this] { return f->C_Finalize(nullptr); });
    comecou.get_future().wait();
    solta.set_value();
    EXPECT_EQ(fim.get(), CKR_OK);
    // All four had signed when the core was told to end; a smaller number would mean that
    // C_Finalize did not wait for them.
    EXPECT_EQ(assinadasAoEncerrar, 4);
    for (auto& a : assinaturas)
        EXPECT_EQ(a.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
}
