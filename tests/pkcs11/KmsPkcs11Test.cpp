#include "LogCapture.h"
#include "NucleoDeTeste.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/PKCS11/KmsPkcs11.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

using Qor::Test::LogCapture;
using Qor::Test::ModuloTest;
using Qor::Test::NucleoDeTeste;

namespace {

// Cryptoki text fields have a fixed width, are padded with blanks and carry no terminating null,
// so the length has to be passed in. Expected strings must therefore include the padding.
std::string texto(const unsigned char* campo, std::size_t n)
{
    return std::string(reinterpret_cast<const char*>(campo), n);
}

} // namespace

// Comparing entries with the exported functions catches a table whose layout has shifted. In the
// 2.20 layout C_Initialize is the first function and C_WaitForSlotEvent the last, with
// C_DigestEncryptUpdate in between.
TEST_F(ModuloTest, FunctionListIsTheStandardTable)
{
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->version.major, 2);
    EXPECT_EQ(f->version.minor, 20);
    EXPECT_EQ(f->C_Initialize, &C_Initialize);
    EXPECT_EQ(f->C_DigestEncryptUpdate, &C_DigestEncryptUpdate);
    EXPECT_EQ(f->C_WaitForSlotEvent, &C_WaitForSlotEvent);
}

TEST_F(ModuloTest, UnsupportedEntriesAnswerNotSupportedAndSayItUnderTheirName)
{
    struct Caso {
        const char* nome;
        std::function<CK_RV()> chama;
    };
    // The calls run without C_Initialize and with null pointers, so the refusal must come before
    // any look at the module's state or at the arguments.
    const Caso casos[] = {
        {"C_Encrypt", [&] { return f->C_Encrypt(1, nullptr, 0, nullptr, nullptr); }},
        {"C_GenerateKeyPair",
         [&] { return f->C_GenerateKeyPair(1, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr); }},
    };
    for (const Caso& c : casos) {
        // The logger's name is the entry's own name, which is why a new capture is needed for each
        // case.
        Poco::AutoPtr<LogCapture> log(new LogCapture(c.nome));
        EXPECT_EQ(c.chama(), CKR_FUNCTION_NOT_SUPPORTED) << c.nome;
        EXPECT_EQ(log->lines(), std::vector<std::string>{"NOT SUPPORTED"}) << c.nome;
        log->detach();
    }
}

TEST_F(ModuloTest, MechanismListNamesRsaPkcsOnly)
{
    nucleo->adiciona("A", {{"k1"}});
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetMechanismList(1, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    CK_MECHANISM_TYPE lista[5] = {};
    // A null list asks for the count, but a real buffer with a count of 0 is a buffer that is too
    // small. The call still reports the 1 entry needed, so a host can retry with the right size.
    n = 0;
    EXPECT_EQ(f->C_GetMechanismList(1, lista, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 1u);
    n = 5;
    EXPECT_EQ(f->C_GetMechanismList(1, lista, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(lista[0], CKM_RSA_PKCS);
    // Room for five was offered and one entry exists, so the rest of the array must stay as it
    // was.
    EXPECT_EQ(lista[1], 0u);
    EXPECT_EQ(f->C_GetMechanismList(1, lista, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuloTest, OneSlotPerEnabledKeyWithCertificate)
{
    // The second value in a key's braces is whether it is enabled, the third whether it has a
    // certificate. k2 fails the first condition and k3 the second, which leaves k1 as slot 1 and
    // k4 as slot 2: numbering starts at 1 and runs on across compartments.
    nucleo->adiciona("A", {{"k1"}, {"k2", false}, {"k3", true, false}});
    nucleo->adiciona("B", {{"k4"}});
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);

    CK_ULONG n = 0;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 2u);
    // The value 99 is no slot here, so finding it after the refused call shows that a short buffer
    // is not partly filled, although the count is corrected from 1 to 2.
    CK_SLOT_ID slots[3] = {99, 99, 99};
    n = 1;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(slots[0], 99u);
    n = 3;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    EXPECT_EQ(slots[0], 1u);
    EXPECT_EQ(slots[1], 2u);

    CK_SLOT_INFO info;
    ASSERT_EQ(f->C_GetSlotInfo(2, &info), CKR_OK);
    EXPECT_EQ(texto(info.slotDescription, 4), "k4  ");
    EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);

    // Keys enabled since the last initialisation appear at the next one.
    nucleo->lista.front()->getChaves().front()->setHabilitado(false);
    (*std::next(nucleo->lista.front()->getChaves().begin()))->setHabilitado(true);
    // k1 is now disabled and k2 enabled. The slots are rebuilt by the finalise and initialise
    // pair, after which k2 takes slot 1, the number k1 had.
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The refused second C_Finalize must not end the core again, so the count stays at 1.
    EXPECT_EQ(nucleo->encerramentos, 1);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_GetSlotInfo(1, &info), CKR_OK);
    EXPECT_EQ(texto(info.slotDescription, 3), "k2 ");
}

TEST_F(ModuloTest, AFailingStoreLeavesNoSlotsAndALaterInitialisationMayWork)
{
    nucleo->adiciona("A", {{"k1"}});
    nucleo->falhaAoListar = [] { throw Qor::ExcecaoSistema("banco fora do ar"); };
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::PKCS11::KmsPkcs11::initialize"));
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    log->detach();
    // An assertion that stops the test, since the next check indexes the first line.
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_EQ(log->lines()[0],
              "Exceção em initialize: Exceção de Sistema: banco fora do ar — limpando _slots");
    CK_ULONG n = 5;
    // A failed start leaves the module uninitialised, not initialised with an empty slot list.
    // That is why the retry below needs no C_Finalize first.
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    nucleo->falhaAoListar = nullptr;
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
}

// Whichever part of keyhub's end throws, C_Finalize fails with it and leaves a module that the
// next C_Initialize starts again, and whose calls are answered again.
TEST_F(ModuloTest, AFinalizeWhoseEndOfKeyhubsWorkThrowsLeavesAModuleThatStartsAgain)
{
    nucleo->adiciona("A", {{"k1"}});
    const auto lanca = [] { throw Qor::ExcecaoSistema("encerramento falhou"); };
    for (std::function<void()> NucleoDeTeste::*parte :
         {&NucleoDeTeste::aoInterromper, &NucleoDeTeste::aoEncerrar}) {
        // Each pass must start with the module finalised, or this call would answer
        // CKR_CRYPTOKI_ALREADY_INITIALIZED. The C_Finalize that closes the loop body provides that
        // for the second pass.
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        (*nucleo).*parte = lanca;
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_GENERAL_ERROR);
        (*nucleo).*parte = nullptr;
        CK_ULONG n = 5;
        EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
}

TEST_F(ModuloTest, SessionHandlesCountsAndFlags)
{
    nucleo->adiciona("A", {{"k1"}, {"k2"}});
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(abre(1), 1u);
    EXPECT_EQ(abre(1), 2u);
    EXPECT_EQ(abre(1), 3u);
    EXPECT_EQ(f->C_CloseSession(1), CKR_OK);
    EXPECT_EQ(f->C_CloseSession(1), CKR_SESSION_HANDLE_INVALID);
    // Handle 1 was closed, yet the next session gets 4: a handle is not reused here, so a stale
    // one cannot reach a newer session.
    EXPECT_EQ(abre(1), 4u);

    CK_SESSION_HANDLE h = 0;
    // Cryptoki requires CKF_SERIAL_SESSION in every open request; asking for read-write alone is
    // refused.
    EXPECT_EQ(f->C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // Sessions 2, 3 and 4 are open at this point, so seven more succeed before the limit of 10 is
    // reached. The loop discards the code that ended it, hence the extra call below to check it.
    while (f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK) {
    }
    EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_COUNT);
    CK_TOKEN_INFO token;
    ASSERT_EQ(f->C_GetTokenInfo(1, &token), CKR_OK);
    EXPECT_EQ(token.ulSessionCount, 10u);
    // The limit counts per slot: slot 2 still opens a session while slot 1 is full.
    const CK_SESSION_HANDLE outra = abre(2);
    ASSERT_EQ(f->C_GetTokenInfo(2, &token), CKR_OK);
    EXPECT_EQ(token.ulSessionCount, 1u);

    // A read-write request opens the same read-only session as a serial one.
    CK_SESSION_INFO info;
    ASSERT_EQ(f->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    ASSERT_EQ(f->C_GetTokenInfo(2, &token), CKR_OK);
    EXPECT_EQ(token.ulSessionCount, 2u);
    EXPECT_EQ(token.ulRwSessionCount, 0u);
    ASSERT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 2u);
    // The user state is reported without any C_Login having been made.
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
    CK_OBJECT_CLASS classe = CKO_DATA;
    CK_ATTRIBUTE modelo{CKA_CLASS, &classe, sizeof classe};
    CK_OBJECT_HANDLE criado = 0;
    EXPECT_EQ(f->C_CreateObject(h, &modelo, 1, &criado), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_SetAttributeValue(h, 1, &modelo, 1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_DestroyObject(h, 1), CKR_FUNCTION_NOT_SUPPORTED);
    h = abre(2);
    ASSERT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 2u);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
    // A null PIN is accepted, in keeping with the CKF_PROTECTED_AUTHENTICATION_PATH flag the token
    // reports.
    EXPECT_EQ(f->C_Login(h, CKU_USER, nullptr, 0), CKR_OK);
    EXPECT_EQ(f->C_GetSessionInfo(h, nullptr), CKR_ARGUMENTS_BAD);

    EXPECT_EQ(f->C_CloseAllSessions(1), CKR_OK);
    // Handle 2 belonged to slot 1 and went with it, while `outra`, on slot 2, survives.
    EXPECT_EQ(f->C_GetSessionInfo(2, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_GetSessionInfo(outra, &info), CKR_OK);
    EXPECT_EQ(f->C_CloseAllSessions(99), CKR_SLOT_ID_INVALID);

    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::PKCS11::KmsPkcs11::openSession"));
    EXPECT_EQ(f->C_OpenSession(99, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    log->detach();
    EXPECT_EQ(log->lines(), std::vector<std::string>{"Slot inválido: 99"});
}

TEST_F(ModuloTest, TokenInformation)
{
    struct Caso {
        std::string versao;
        std::string modelo;
        CK_VERSION hardware;
    };
    // The model is "VUdIVA", the version and "gui", blank-padded or cut to 16 bytes. For 4.10.123
    // that makes 6 + 8 + 3 = 17 bytes, so the final "i" is lost. The hardware version takes the
    // second and third numbers, giving 10 and 123.
    const Caso casos[] = {
        {"4.2.7", "VUdIVA4.2.7gui  ", {2, 7}},
        {"4.10.12", "VUdIVA4.10.12gui", {10, 12}},
        {"4.10.123", "VUdIVA4.10.123gu", {10, 123}},
        {"", "VUdIVAgui       ", {0, 0}},
    };
    nucleo->adiciona("A", {{"Assinatura Contrato"}});
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    for (const Caso& c : casos) {
        // Set after C_Initialize on purpose: the new version must appear without restarting the
        // module.
        nucleo->versao = c.versao;
        CK_TOKEN_INFO t;
        ASSERT_EQ(f->C_GetTokenInfo(1, &t), CKR_OK) << c.versao;
        EXPECT_EQ(texto(t.model, 16), c.modelo);
        EXPECT_EQ(t.hardwareVersion.major, c.hardware.major);
        EXPECT_EQ(t.hardwareVersion.minor, c.hardware.minor);
        EXPECT_EQ(t.firmwareVersion.minor, c.hardware.minor);
        EXPECT_EQ(texto(t.label, 32), "Assinatura Contrato" + std::string(13, ' '));
        EXPECT_EQ(texto(t.manufacturerID, 32), "QOr Tecnologia" + std::string(18, ' '));
        EXPECT_EQ(t.flags, CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                               CKF_PROTECTED_AUTHENTICATION_PATH | CKF_TOKEN_INITIALIZED);
        // The same limit that SessionHandlesCountsAndFlags reaches by opening sessions.
        EXPECT_EQ(t.ulMaxSessionCount, 10u);
        EXPECT_EQ(t.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(t.ulMaxPinLen, 256u);
    }
    // Text that is not dotted numbers makes the version unreadable. The exception must end as a
    // return code, because it may not cross the C interface into the host.
    nucleo->versao = "versão";
    Poco::AutoPtr<LogCapture> log(new LogCapture("C_GetTokenInfo"));
    CK_TOKEN_INFO t;
    EXPECT_EQ(f->C_GetTokenInfo(1, &t), CKR_GENERAL_ERROR);
    log->detach();
    EXPECT_EQ(log->lines(), std::vector<std::string>{"Exceção de Sistema"});

    CK_INFO info;
    ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(texto(info.libraryDescription, 32), "QOr KMS - Plugin PKCS#11        ");
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 8);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
}

// Two keys of one name (in two compartments), or two long names that share their first 32
// bytes, would be one token to a host that tells tokens apart by label and serial number.
TEST_F(ModuloTest, TokenLabelsAndSerialNumbersAreUniquePerSlot)
{
    const std::string longo = "Chave de assinatura do contratoção 1"; // byte 32 falls inside "ç"
    // Nine keys here fill slots 1 to 9, so the two in the next compartment get 10 and 11.
    // Two-digit slots are needed to see that the serial number is written in decimal.
    nucleo->adiciona("A", {{"pessoal"}, {longo}, {"x3"}, {"x4"}, {"x5"}, {"x6"}, {"x7"}, {"x8"}, {"x9"}});
    nucleo->adiciona("B", {{"pessoal"}, {"Chave de assinatura do contratoção 2"}});
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 11u);
    // Sets drop duplicates, so a size equal to the slot count proves that no two slots share a
    // value.
    std::set<std::string> labels, seriais;
    for (CK_SLOT_ID id = 1; id <= n; ++id) {
        CK_TOKEN_INFO t;
        ASSERT_EQ(f->C_GetTokenInfo(id, &t), CKR_OK);
        labels.insert(texto(t.label, 32));
        seriais.insert(texto(t.serialNumber, 16));
    }
    EXPECT_EQ(labels.size(), n);
    EXPECT_EQ(seriais.size(), n);
    EXPECT_EQ(seriais.count("0000000000000010"), 1u);
    EXPECT_EQ(labels.count("pessoal" + std::string(25, ' ')), 1u);
    // The first "pessoal" keeps its plain name; the later one, in slot 10, gets its slot number as
    // a suffix.
    EXPECT_EQ(labels.count("pessoal #10" + std::string(21, ' ')), 1u);
    // A cut never splits a UTF-8 character.
    EXPECT_EQ(labels.count("Chave de assinatura do contrato "), 1u);
    // The suffix " #11" takes 4 of the 32 bytes, so the name is cut to 28. The first long name has
    // no suffix, but stops at 31 bytes because the two-byte "ç" would not fit, and one blank fills
    // the field.
    EXPECT_EQ(labels.count("Chave de assinatura do contr #11"), 1u);
}

TEST_F(ModuloTest, MechanismInformation)
{
    nucleo->adiciona("A", {{"k1"}});
    CK_MECHANISM_INFO info;
    EXPECT_EQ(f->C_GetMechanismInfo(1, CKM_RSA_PKCS, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_GetMechanismInfo(1, CKM_RSA_PKCS, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 4096u);
    EXPECT_EQ(info.flags, CKF_SIGN);
    // Only what C_SignInit accepts is described.
    EXPECT_EQ(f->C_GetMechanismInfo(1, CKM_SHA256_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f->C_GetMechanismInfo(1, CKM_SHA256, &info), CKR_MECHANISM_INVALID);
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::PKCS11::KmsPkcs11Slot::getMechanismInfo"));
    EXPECT_EQ(f->C_GetMechanismInfo(1, CKM_ECDSA, &info), CKR_MECHANISM_INVALID);
    log->detach();
    // The mechanism is logged in decimal: CKM_ECDSA is 0x1041, which is 4161.
    EXPECT_EQ(log->lines(), std::vector<std::string>{"The selected mechanism is not supported: 4161"});
    // The mechanism is a supported one, so the refusal can only come from the slot number.
    EXPECT_EQ(f->C_GetMechanismInfo(5, CKM_RSA_PKCS, &info), CKR_SLOT_ID_INVALID);
}
