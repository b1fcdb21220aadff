// The return codes of every entry point, in one table: (call, state, arguments) and the code
// the standard gives. Each case starts from its state, built from nothing with the module's
// own calls, and the module is finalised after it. The cases outside the module run before
// the first C_Initialize and again after the last C_Finalize.

#include "CodigosDoPadrao.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Names the starting point each case needs, and prepara builds it in steps: Fora makes no call,
// Iniciado initialises the module and takes a slot, Sessao adds a session and the handles of three
// objects, and Logado, Busca and Assinatura each add one more call to Sessao. The last three are
// alternatives, not a sequence: Assinatura has no login and no search behind it. A new state needs
// its branch in prepara and its word in nome.
enum class Estado {
    Fora,       // before C_Initialize, or after C_Finalize
    Iniciado,   // initialised, no session
    Sessao,     // a session on the first slot, its objects found
    Logado,     // that session after C_Login as the user
    Busca,      // that session with a search started
    Assinatura, // that session with a signature started on the private key
};

// Gives the word for the state that executa prints in a FAIL line. It has no part in choosing or
// running a case.
const char* nome(Estado e)
{
    // Without a default label, a compiler with switch warnings on can point out an enumerator that
    // was added to Estado and has no word here.
    switch (e) {
    case Estado::Fora: return "outside";
    case Estado::Iniciado: return "initialised";
    case Estado::Sessao: return "session";
    case Estado::Logado: return "logged in";
    case Estado::Busca: return "searching";
    case Estado::Assinatura: return "signing";
    }
    // Reached only by a value that is none of the enumerators; it keeps the function returning a
    // printable string in that case too.
    return "?";
}

// What a case works with. Only f and dados are set by verificaCodigosDoPadrao; prepara fills the
// rest as far as the state goes, so in Fora the slot, the session and the handles are all 0, and
// in Iniciado only the slot is set. Each case gets its own copy, so it may overwrite a field, as
// the cases that open a second session do with sessao.
struct Contexto {
    CK_FUNCTION_LIST* f = nullptr;
    // The bytes handed to the signing calls. The cases expect a signature of 256 bytes, and PKCS
    // #1 v1.5 padding takes at least 11 of them, so the input may have at most 256 - 11 = 245
    // bytes for the signatures to succeed.
    std::vector<unsigned char> dados;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE sessao = 0;
    // 0 stands for an object not found: procura answers it, and prepara refuses the state if one
    // of the three is still 0.
    CK_OBJECT_HANDLE certificado = 0, publica = 0, privada = 0;
};

// What a case answers when the code is right but what it wrote is not.
constexpr CK_RV saidaErrada = CKR_VENDOR_DEFINED | 0x5A1DA;
// Must stay a number the module gives to no slot, or the cases for an unknown slot would reach a
// real one and get another code.
constexpr CK_SLOT_ID slotInexistente = 999;
// Must stay a handle that C_OpenSession doesn't hand out during a case, for the same reason as the
// slot above.
constexpr CK_SESSION_HANDLE sessaoInexistente = 777;

// Shared by the cases that sign with the accepted mechanism, so nothing may change it between
// them; a case that needs a parameter or another mechanism builds its own. It isn't const because
// C_SignInit takes a pointer to a mutable mechanism.
CK_MECHANISM rsaPkcs{CKM_RSA_PKCS, nullptr, 0};

// What the call wrote is looked at after it returned, and only when it succeeded.
template <typename Verificacao>
CK_RV confere(CK_RV rv, Verificacao saidaCerta)
{
    // The && binds before the ?:, so the check runs only for CKR_OK and every other code passes
    // through as it came. A mechanism count of 2 where 1 is right turns CKR_OK into 0x8005A1DA, a
    // code no row of the table expects, and so the case fails.
    return rv == CKR_OK && !saidaCerta() ? saidaErrada : rv;
}

// There is no mutex behind the null it hands out. Together with mutexOutra it only lets a case
// offer C_Initialize a complete set of callbacks; neither gives any exclusion.
CK_RV mutexCria(CK_VOID_PTR_PTR m)
{
    *m = nullptr;
    return CKR_OK;
}
// One function serves to destroy, lock and unlock, since the three callbacks have the same
// signature and have nothing to do here.
CK_RV mutexOutra(CK_VOID_PTR) { return CKR_OK; }

// Calls C_Initialize with an argument structure instead of a null pointer. The standard wants
// pReserved null and the four mutex functions given all together or not at all; the callers vary
// one of these at a time. With mutexes set and flags 0 the host asks for its own functions to be
// used, and with CKF_OS_LOCKING_OK and no functions it asks for the system's locks.
CK_RV inicia(Contexto& c, void* reservado, bool mutexes, CK_FLAGS flags = 0)
{
    // The empty braces zero every field, so the callbacks stay null unless they are set below.
    // Without them the structure would hold leftover values and the case would test something
    // random.
    CK_C_INITIALIZE_ARGS a{};
    a.pReserved = reservado;
    a.flags = flags;
    if (mutexes) {
        a.CreateMutex = mutexCria;
        a.DestroyMutex = mutexOutra;
        a.LockMutex = mutexOutra;
        a.UnlockMutex = mutexOutra;
    }
    return c.f->C_Initialize(&a);
}

// Offers one callback out of four, the incomplete set that C_Initialize must refuse with
// CKR_ARGUMENTS_BAD. It is apart from inicia because that one sets all four or none.
CK_RV iniciaSoCriacao(Contexto& c)
{
    CK_C_INITIALIZE_ARGS a{};
    a.CreateMutex = mutexCria;
    return c.f->C_Initialize(&a);
}

// Finds one object of the class in the open session and answers its handle, or 0 when the search
// can't start or nothing matches. It asks for one handle at most, so with several objects of a
// class the case gets whichever the module lists first.
CK_OBJECT_HANDLE procura(Contexto& c, CK_OBJECT_CLASS classe)
{
    CK_ATTRIBUTE modelo{CKA_CLASS, &classe, sizeof classe};
    CK_OBJECT_HANDLE h = 0;
    // Starting at 0 makes a C_FindObjects that fails without writing the count end as "not found",
    // since its return code isn't looked at.
    CK_ULONG n = 0;
    if (c.f->C_FindObjectsInit(c.sessao, &modelo, 1) != CKR_OK)
        return 0;
    c.f->C_FindObjects(c.sessao, &h, 1, &n);
    // The search has to be closed here: a session holds one at a time, and prepara calls this
    // function three times in a row and may then start a search of its own. Left open, the next
    // C_FindObjectsInit would answer CKR_OPERATION_ACTIVE.
    c.f->C_FindObjectsFinal(c.sessao);
    return n == 1 ? h : 0;
}

// Brings a finalised module to the state asked for, returning as soon as that state is reached. On
// false the module may be left initialised, with a session open; executa finalises it either way,
// so nothing is undone here.
bool prepara(Estado e, Contexto& c)
{
    if (e == Estado::Fora)
        return true;
    // Room for eight slots with a token present. With more than eight, C_GetSlotList answers
    // CKR_BUFFER_TOO_SMALL and every state but Fora fails to be set up.
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    // The order matters, as || stops at the first failure: the slot list can be asked for only
    // after C_Initialize, and n is worth reading only after the list succeeded. The check for n ==
    // 0 keeps slots[0] from being read when no token is present.
    if (c.f->C_Initialize(nullptr) != CKR_OK || c.f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0)
        return false;
    c.slot = slots[0];
    if (e == Estado::Iniciado)
        return true;
    // CKF_SERIAL_SESSION is required by the standard in every C_OpenSession; a case of the table
    // checks that leaving it out is refused.
    if (c.f->C_OpenSession(c.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &c.sessao) != CKR_OK)
        return false;
    // The three searches come before the last step of the state, because in Busca a search is
    // already active and another one couldn't start in the same session.
    c.certificado = procura(c, CKO_CERTIFICATE);
    c.publica = procura(c, CKO_PUBLIC_KEY);
    c.privada = procura(c, CKO_PRIVATE_KEY);
    // All three are required even for cases that use none of them, so a token lacking one of the
    // objects is reported as a state that could not be set up, not as a wrong code.
    if (c.certificado == 0 || c.publica == 0 || c.privada == 0)
        return false;
    // Only the states that need one more call have a label. Sessao falls to default, as it is
    // complete already; Fora and Iniciado returned further up.
    switch (e) {
    case Estado::Logado: return c.f->C_Login(c.sessao, CKU_USER, nullptr, 0) == CKR_OK;
    // A null template of 0 attributes matches every object, so the search holds at least the
    // certificate and the two keys found above. The case that reads it with room for 8 counts on n
    // >= 3.
    case Estado::Busca: return c.f->C_FindObjectsInit(c.sessao, nullptr, 0) == CKR_OK;
    // Leaves the signature active in c.sessao, so the case itself begins at C_Sign, C_SignUpdate
    // or a second C_SignInit.
    case Estado::Assinatura: return c.f->C_SignInit(c.sessao, &rsaPkcs, c.privada) == CKR_OK;
    default: return true;
    }
}

// Reads one attribute into a throwaway buffer of tamanho bytes and answers the module's code.
// Through devolvido, when given, the caller gets the length the module left, whatever the code
// was, which is how indisponivel can check it after a refusal.
CK_RV atributo(Contexto& c, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE tipo, CK_ULONG tamanho,
               CK_ULONG* devolvido = nullptr)
{
    std::vector<unsigned char> valor(tamanho);
    // The length goes in as the buffer's size and comes back as the module's answer. If the module
    // doesn't touch it, the caller sees tamanho again and not the "unavailable" mark.
    CK_ATTRIBUTE a{tipo, valor.data(), tamanho};
    const CK_RV rv = c.f->C_GetAttributeValue(c.sessao, h, &a, 1);
    if (devolvido)
        *devolvido = a.ulValueLen;
    return rv;
}

CK_RV booleano(Contexto& c, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE tipo, CK_BBOOL esperado)
{
    // 2 is neither CK_FALSE (0) nor CK_TRUE (1), so a module that answers CKR_OK and writes
    // nothing fails the comparison whichever value is expected.
    CK_BBOOL v = 2;
    CK_ATTRIBUTE a{tipo, &v, sizeof v};
    return confere(c.f->C_GetAttributeValue(c.sessao, h, &a, 1), [&] { return v == esperado; });
}

// A sensitive or missing attribute, and a buffer too small: the length is unavailable.
CK_RV indisponivel(Contexto& c, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE tipo, CK_ULONG tamanho)
{
    CK_ULONG n = 0;
    const CK_RV rv = atributo(c, h, tipo, tamanho, &n);
    // A refusal counts only if the length was marked too. For CKA_VALUE in 1 byte,
    // CKR_BUFFER_TOO_SMALL with the mark is passed on, while the same code with the length still 1
    // becomes saidaErrada. CKR_OK is passed on unchecked, and then differs from the refusal the
    // table expects.
    return rv == CKR_OK || n == CK_UNAVAILABLE_INFORMATION ? rv : saidaErrada;
}

// Calls C_Sign on the case's data with espaco bytes for the signature. 0 makes it a length query,
// which leaves the signature active, so a case can call it twice in a row; 512 is more than the
// 256 bytes expected, so the call signs and ends the operation.
CK_RV assina(Contexto& c, CK_ULONG espaco)
{
    std::vector<unsigned char> assinatura(espaco);
    CK_ULONG n = espaco;
    // The null pointer is what makes it a length query, and it is given explicitly because data()
    // of an empty vector may or may not be null.
    return c.f->C_Sign(c.sessao, c.dados.data(), c.dados.size(), espaco ? assinatura.data() : nullptr,
                       &n);
}

// Signs in parts, with the whole data as a single part, then asks C_SignFinal for the signature.
// As in assina, an espaco of 0 only asks for the length and 512 completes the signature.
CK_RV parteEFim(Contexto& c, CK_ULONG espaco)
{
    // A refused part ends the function with its own code, so that a failure of C_SignUpdate isn't
    // hidden behind the one C_SignFinal would give next.
    if (const CK_RV rv = c.f->C_SignUpdate(c.sessao, c.dados.data(), c.dados.size()); rv != CKR_OK)
        return rv;
    std::vector<unsigned char> assinatura(espaco);
    CK_ULONG n = espaco;
    return c.f->C_SignFinal(c.sessao, espaco ? assinatura.data() : nullptr, &n);
}

// One row of the table. chamada and argumentos are only text for the report: what is really
// called, and with what, is in executa, so a change there must be carried to the text by hand.
struct Caso {
    const char* chamada;
    Estado estado;
    const char* argumentos;
    CK_RV esperado;
    // A plain function pointer, so the lambdas stored here can't capture anything; all they need
    // must come through the Contexto or be a constant of this file.
    CK_RV (*executa)(Contexto&);
};

// The body is taken as variadic arguments because it holds commas outside parentheses, as in a
// braced initialiser or a list of declarations, which the preprocessor would split; __VA_ARGS__
// puts them back. The body is made of whole statements, each with its semicolon, and must return a
// code.
#define CASO(chamada, estado, argumentos, esperado, ...)                                         \
    Caso { chamada, Estado::estado, argumentos, esperado, [](Contexto& c) -> CK_RV { __VA_ARGS__ } }

// A row may leave sessions, searches or the module itself open, since executa finalises after
// each. Order matters in one place: the Fora rows whose C_Initialize succeeds stand after the
// other Fora rows, so that in the first pass those run on a module not yet initialised. Fora rows
// use literal handles, as their Contexto holds only zeros. The length query that expects 256 ties
// the table to a token whose first private key is RSA of 2048 bits.
const Caso casos[] = {
    // Nothing but C_GetFunctionList and C_Initialize works outside the module's life.
    CASO("C_GetFunctionList", Fora, "null", CKR_ARGUMENTS_BAD, return c.f->C_GetFunctionList(nullptr);),
    CASO("C_GetInfo", Fora, "info", CKR_CRYPTOKI_NOT_INITIALIZED,
         CK_INFO i; return c.f->C_GetInfo(&i);),
    CASO("C_GetInfo", Fora, "null", CKR_ARGUMENTS_BAD, return c.f->C_GetInfo(nullptr);),
    CASO("C_GetSlotList", Fora, "count", CKR_CRYPTOKI_NOT_INITIALIZED,
         CK_ULONG n = 0; return c.f->C_GetSlotList(CK_TRUE, nullptr, &n);),
    CASO("C_GetSlotInfo", Fora, "slot 1", CKR_CRYPTOKI_NOT_INITIALIZED,
         CK_SLOT_INFO i; return c.f->C_GetSlotInfo(1, &i);),
    CASO("C_GetTokenInfo", Fora, "slot 1", CKR_CRYPTOKI_NOT_INITIALIZED,
         CK_TOKEN_INFO i; return c.f->C_GetTokenInfo(1, &i);),
    CASO("C_GetMechanismList", Fora, "slot 1, count", CKR_CRYPTOKI_NOT_INITIALIZED,
         CK_ULONG n = 0; return c.f->C_GetMechanismList(1, nullptr, &n);),
    CASO("C_GetMechanismInfo", Fora, "slot 1, RSA-PKCS", CKR_CRYPTOKI_NOT_INITIALIZED,
         CK_MECHANISM_INFO i; return c.f->C_GetMechanismInfo(1, CKM_RSA_PKCS, &i);),
    CASO("C_OpenSession", Fora, "slot 1, serial", CKR_CRYPTOKI_NOT_INITIALIZED,
         CK_SESSION_HANDLE h; return c.f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h);),
    CASO("C_CloseSession", Fora, "session 1", CKR_CRYPTOKI_NOT_INITIALIZED, return c.f->C_CloseSession(1);),
    CASO("C_CloseAllSessions", Fora, "slot 1", CKR_CRYPTOKI_NOT_INITIALIZED,
         return c.f->C_CloseAllSessions(1);),
    CASO("C_GetSessionInfo", Fora, "session 1", CKR_CRYPTOKI_NOT_INITIALIZED,
         CK_SESSION_INFO i; return c.f->C_GetSessionInfo(1, &i);),
    CASO("C_Login", Fora, "session 1, user", CKR_CRYPTOKI_NOT_INITIALIZED,
         return c.f->C_Login(1, CKU_USER, nullptr, 0);),
    CASO("C_Logout", Fora, "session 1", CKR_CRYPTOKI_NOT_INITIALIZED, return c.f->C_Logout(1);),
    CASO("C_GetAttributeValue", Fora, "session 1, object 1", CKR_CRYPTOKI_NOT_INITIALIZED,
         CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0}; return c.f->C_GetAttributeValue(1, 1, &a, 1);),
    CASO("C_FindObjectsInit", Fora, "session 1, empty template", CKR_CRYPTOKI_NOT_INITIALIZED,
         return c.f->C_FindObjectsInit(1, nullptr, 0);),
    CASO("C_FindObjects", Fora, "session 1", CKR_CRYPTOKI_NOT_INITIALIZED,
         CK_OBJECT_HANDLE h; CK_ULONG n; return c.f->C_FindObjects(1, &h, 1, &n);),
    CASO("C_FindObjectsFinal", Fora, "session 1", CKR_CRYPTOKI_NOT_INITIALIZED,
         return c.f->C_FindObjectsFinal(1);),
    CASO("C_SignInit", Fora, "session 1, RSA-PKCS, object 3", CKR_CRYPTOKI_NOT_INITIALIZED,
         return c.f->C_SignInit(1, &rsaPkcs, 3);),
    CASO("C_Sign", Fora, "session 1, length query", CKR_CRYPTOKI_NOT_INITIALIZED,
         CK_ULONG n = 0; return c.f->C_Sign(1, c.dados.data(), c.dados.size(), nullptr, &n);),
    CASO("C_SignUpdate", Fora, "session 1", CKR_CRYPTOKI_NOT_INITIALIZED,
         return c.f->C_SignUpdate(1, c.dados.data(), c.dados.size());),
    CASO("C_SignFinal", Fora, "session 1, length query", CKR_CRYPTOKI_NOT_INITIALIZED,
         CK_ULONG n = 0; return c.f->C_SignFinal(1, nullptr, &n);),
    CASO("C_WaitForSlotEvent", Fora, "don't block", CKR_CRYPTOKI_NOT_INITIALIZED,
         CK_SLOT_ID s; return c.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr);),
    CASO("C_GetFunctionStatus", Fora, "session 1", CKR_FUNCTION_NOT_PARALLEL,
         return c.f->C_GetFunctionStatus(1);),
    CASO("C_CancelFunction", Fora, "session 1", CKR_FUNCTION_NOT_PARALLEL, return c.f->C_CancelFunction(1);),
    CASO("C_Encrypt", Fora, "session 1", CKR_FUNCTION_NOT_SUPPORTED,
         return c.f->C_Encrypt(1, nullptr, 0, nullptr, nullptr);),
    CASO("C_Finalize", Fora, "null", CKR_CRYPTOKI_NOT_INITIALIZED, return c.f->C_Finalize(nullptr);),
    CASO("C_Finalize", Fora, "non-null reserved", CKR_ARGUMENTS_BAD,
         int x = 0; return c.f->C_Finalize(&x);),
    CASO("C_Initialize", Fora, "pReserved set", CKR_ARGUMENTS_BAD,
         int x = 0; return inicia(c, &x, false);),
    CASO("C_Initialize", Fora, "only CreateMutex", CKR_ARGUMENTS_BAD, return iniciaSoCriacao(c);),
    CASO("C_Initialize", Fora, "all four mutex functions", CKR_OK, return inicia(c, nullptr, true);),
    CASO("C_Initialize", Fora, "CKF_OS_LOCKING_OK", CKR_OK,
         return inicia(c, nullptr, false, CKF_OS_LOCKING_OK);),
    CASO("C_Initialize", Fora, "null", CKR_OK, return c.f->C_Initialize(nullptr);),

    CASO("C_Initialize", Iniciado, "null", CKR_CRYPTOKI_ALREADY_INITIALIZED,
         return c.f->C_Initialize(nullptr);),
    CASO("C_Initialize", Iniciado, "pReserved set", CKR_ARGUMENTS_BAD,
         int x = 0; return inicia(c, &x, false);),
    CASO("C_Finalize", Iniciado, "non-null reserved", CKR_ARGUMENTS_BAD,
         int x = 0; return c.f->C_Finalize(&x);),
    CASO("C_GetInfo", Iniciado, "info", CKR_OK, CK_INFO i; return c.f->C_GetInfo(&i);),
    CASO("C_GetSlotList", Iniciado, "buffer of 0", CKR_BUFFER_TOO_SMALL,
         CK_SLOT_ID s; CK_ULONG n = 0; return c.f->C_GetSlotList(CK_TRUE, &s, &n);),
    CASO("C_GetSlotList", Iniciado, "null count", CKR_ARGUMENTS_BAD,
         return c.f->C_GetSlotList(CK_TRUE, nullptr, nullptr);),
    CASO("C_GetSlotInfo", Iniciado, "unknown slot", CKR_SLOT_ID_INVALID,
         CK_SLOT_INFO i; return c.f->C_GetSlotInfo(slotInexistente, &i);),
    CASO("C_GetSlotInfo", Iniciado, "null info", CKR_ARGUMENTS_BAD, return c.f->C_GetSlotInfo(c.slot, nullptr);),
    CASO("C_GetTokenInfo", Iniciado, "unknown slot", CKR_SLOT_ID_INVALID,
         CK_TOKEN_INFO i; return c.f->C_GetTokenInfo(slotInexistente, &i);),
    CASO("C_GetTokenInfo", Iniciado, "slot", CKR_OK,
         CK_TOKEN_INFO i; return confere(c.f->C_GetTokenInfo(c.slot, &i),
                                         [&] { return (i.flags & CKF_WRITE_PROTECTED) && i.ulMaxRwSessionCount == 0; });),
    CASO("C_GetMechanismList", Iniciado, "count", CKR_OK,
         CK_ULONG n = 0; return confere(c.f->C_GetMechanismList(c.slot, nullptr, &n), [&] { return n == 1; });),
    CASO("C_GetMechanismList", Iniciado, "buffer of 1", CKR_OK,
         CK_MECHANISM_TYPE m = 0; CK_ULONG n = 1;
         return confere(c.f->C_GetMechanismList(c.slot, &m, &n), [&] { return n == 1 && m == CKM_RSA_PKCS; });),
    CASO("C_GetMechanismList", Iniciado, "buffer of 0", CKR_BUFFER_TOO_SMALL,
         CK_MECHANISM_TYPE m; CK_ULONG n = 0; return c.f->C_GetMechanismList(c.slot, &m, &n);),
    CASO("C_GetMechanismList", Iniciado, "unknown slot", CKR_SLOT_ID_INVALID,
         CK_ULONG n = 0; return c.f->C_GetMechanismList(slotInexistente, nullptr, &n);),
    CASO("C_GetMechanismInfo", Iniciado, "RSA-PKCS", CKR_OK,
         CK_MECHANISM_INFO i{};
         return confere(c.f->C_GetMechanismInfo(c.slot, CKM_RSA_PKCS, &i), [&] { return i.flags == CKF_SIGN; });),
    CASO("C_GetMechanismInfo", Iniciado, "SHA256-RSA-PKCS", CKR_MECHANISM_INVALID,
         CK_MECHANISM_INFO i; return c.f->C_GetMechanismInfo(c.slot, CKM_SHA256_RSA_PKCS, &i);),
    CASO("C_GetMechanismInfo", Iniciado, "RSA-PKCS-PSS", CKR_MECHANISM_INVALID,
         CK_MECHANISM_INFO i; return c.f->C_GetMechanismInfo(c.slot, CKM_RSA_PKCS_PSS, &i);),
    CASO("C_GetMechanismInfo", Iniciado, "SHA256 digest", CKR_MECHANISM_INVALID,
         CK_MECHANISM_INFO i; return c.f->C_GetMechanismInfo(c.slot, CKM_SHA256, &i);),
    CASO("C_GetMechanismInfo", Iniciado, "unknown slot", CKR_SLOT_ID_INVALID,
         CK_MECHANISM_INFO i; return c.f->C_GetMechanismInfo(slotInexistente, CKM_RSA_PKCS, &i);),
    // A read-write request gets the read-only session every other request gets, on which no
    // object can be written.
    CASO("C_OpenSession", Iniciado, "serial and read-write", CKR_OK,
         CK_SESSION_HANDLE h; CK_SESSION_INFO i{};
         if (const CK_RV rv = c.f->C_OpenSession(c.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
             rv != CKR_OK)
             return rv;
         return confere(c.f->C_GetSessionInfo(h, &i),
                        [&] { return i.state == CKS_RO_USER_FUNCTIONS && i.flags == CKF_SERIAL_SESSION; });),
    CASO("C_CreateObject", Iniciado, "in a read-write session", CKR_FUNCTION_NOT_SUPPORTED,
         CK_SESSION_HANDLE h; CK_OBJECT_CLASS classe = CKO_DATA; CK_OBJECT_HANDLE o;
         CK_ATTRIBUTE a{CKA_CLASS, &classe, sizeof classe};
         if (const CK_RV rv = c.f->C_OpenSession(c.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
             rv != CKR_OK)
             return rv;
         return c.f->C_CreateObject(h, &a, 1, &o);),
    CASO("C_OpenSession", Iniciado, "not serial", CKR_SESSION_PARALLEL_NOT_SUPPORTED,
         CK_SESSION_HANDLE h; return c.f->C_OpenSession(c.slot, 0, nullptr, nullptr, &h);),
    CASO("C_OpenSession", Iniciado, "unknown slot", CKR_SLOT_ID_INVALID,
         CK_SESSION_HANDLE h;
         return c.f->C_OpenSession(slotInexistente, CKF_SERIAL_SESSION, nullptr, nullptr, &h);),
    CASO("C_OpenSession", Iniciado, "null handle", CKR_ARGUMENTS_BAD,
         return c.f->C_OpenSession(c.slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr);),
    CASO("C_CloseAllSessions", Iniciado, "unknown slot", CKR_SLOT_ID_INVALID,
         return c.f->C_CloseAllSessions(slotInexistente);),
    CASO("C_CloseAllSessions", Iniciado, "slot without sessions", CKR_OK,
         return c.f->C_CloseAllSessions(c.slot);),
    CASO("C_CloseSession", Iniciado, "unknown session", CKR_SESSION_HANDLE_INVALID,
         return c.f->C_CloseSession(sessaoInexistente);),
    CASO("C_Login", Iniciado, "unknown session", CKR_SESSION_HANDLE_INVALID,
         return c.f->C_Login(sessaoInexistente, CKU_USER, nullptr, 0);),
    CASO("C_WaitForSlotEvent", Iniciado, "don't block", CKR_NO_EVENT,
         CK_SLOT_ID s; return c.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr);),
    CASO("C_GetFunctionStatus", Iniciado, "unknown session", CKR_FUNCTION_NOT_PARALLEL,
         return c.f->C_GetFunctionStatus(sessaoInexistente);),

    // A session is read-only, serial and in the user's state from the start.
    CASO("C_GetSessionInfo", Sessao, "info", CKR_OK,
         CK_SESSION_INFO i{};
         return confere(c.f->C_GetSessionInfo(c.sessao, &i),
                        [&] { return i.slotID == c.slot && i.state == CKS_RO_USER_FUNCTIONS && i.flags == CKF_SERIAL_SESSION; });),
    CASO("C_GetSessionInfo", Sessao, "null info", CKR_ARGUMENTS_BAD,
         return c.f->C_GetSessionInfo(c.sessao, nullptr);),
    CASO("C_GetSessionInfo", Sessao, "after C_CloseAllSessions of its slot", CKR_SESSION_HANDLE_INVALID,
         CK_SESSION_INFO i; c.f->C_CloseAllSessions(c.slot); return c.f->C_GetSessionInfo(c.sessao, &i);),
    CASO("C_CloseSession", Sessao, "twice", CKR_SESSION_HANDLE_INVALID,
         c.f->C_CloseSession(c.sessao); return c.f->C_CloseSession(c.sessao);),
    CASO("C_Login", Sessao, "user, any PIN", CKR_OK,
         CK_UTF8CHAR pin[] = "0000"; return c.f->C_Login(c.sessao, CKU_USER, pin, 4);),
    CASO("C_Login", Sessao, "user, null PIN of length 4", CKR_ARGUMENTS_BAD,
         return c.f->C_Login(c.sessao, CKU_USER, nullptr, 4);),
    CASO("C_Login", Sessao, "security officer", CKR_SESSION_READ_ONLY_EXISTS,
         return c.f->C_Login(c.sessao, CKU_SO, nullptr, 0);),
    CASO("C_Login", Sessao, "user type 7", CKR_USER_TYPE_INVALID, return c.f->C_Login(c.sessao, 7, nullptr, 0);),
    CASO("C_Login", Sessao, "context specific, no operation", CKR_OPERATION_NOT_INITIALIZED,
         return c.f->C_Login(c.sessao, CKU_CONTEXT_SPECIFIC, nullptr, 0);),
    CASO("C_Logout", Sessao, "not logged in", CKR_USER_NOT_LOGGED_IN, return c.f->C_Logout(c.sessao);),
    CASO("C_FindObjects", Sessao, "no search", CKR_OPERATION_NOT_INITIALIZED,
         CK_OBJECT_HANDLE h; CK_ULONG n; return c.f->C_FindObjects(c.sessao, &h, 1, &n);),
    CASO("C_FindObjectsFinal", Sessao, "no search", CKR_OPERATION_NOT_INITIALIZED,
         return c.f->C_FindObjectsFinal(c.sessao);),
    CASO("C_FindObjectsInit", Sessao, "empty template", CKR_OK, return c.f->C_FindObjectsInit(c.sessao, nullptr, 0);),
    CASO("C_FindObjectsInit", Sessao, "unknown session", CKR_SESSION_HANDLE_INVALID,
         return c.f->C_FindObjectsInit(sessaoInexistente, nullptr, 0);),
    CASO("C_SignInit", Sessao, "RSA-PKCS, private key", CKR_OK, return c.f->C_SignInit(c.sessao, &rsaPkcs, c.privada);),
    CASO("C_SignInit", Sessao, "RSA-PKCS, unknown object", CKR_KEY_HANDLE_INVALID,
         return c.f->C_SignInit(c.sessao, &rsaPkcs, 999);),
    CASO("C_SignInit", Sessao, "RSA-PKCS, certificate", CKR_KEY_TYPE_INCONSISTENT,
         return c.f->C_SignInit(c.sessao, &rsaPkcs, c.certificado);),
    CASO("C_SignInit", Sessao, "RSA-PKCS, public key", CKR_KEY_FUNCTION_NOT_PERMITTED,
         return c.f->C_SignInit(c.sessao, &rsaPkcs, c.publica);),
    CASO("C_SignInit", Sessao, "SHA256-RSA-PKCS, private key", CKR_MECHANISM_INVALID,
         CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0}; return c.f->C_SignInit(c.sessao, &m, c.privada);),
    CASO("C_SignInit", Sessao, "RSA-PKCS with a parameter", CKR_MECHANISM_PARAM_INVALID,
         CK_ULONG p = 0; CK_MECHANISM m{CKM_RSA_PKCS, &p, sizeof p};
         return c.f->C_SignInit(c.sessao, &m, c.privada);),
    CASO("C_SignInit", Sessao, "null mechanism", CKR_ARGUMENTS_BAD,
         return c.f->C_SignInit(c.sessao, nullptr, c.privada);),
    CASO("C_Sign", Sessao, "no C_SignInit", CKR_OPERATION_NOT_INITIALIZED, return assina(c, 0);),
    CASO("C_SignUpdate", Sessao, "no C_SignInit", CKR_OPERATION_NOT_INITIALIZED,
         return c.f->C_SignUpdate(c.sessao, c.dados.data(), c.dados.size());),
    CASO("C_SignFinal", Sessao, "no C_SignInit", CKR_OPERATION_NOT_INITIALIZED,
         CK_ULONG n = 0; return c.f->C_SignFinal(c.sessao, nullptr, &n);),
    CASO("C_SignInit", Sessao, "after a refused C_SignInit", CKR_OK,
         c.f->C_SignInit(c.sessao, &rsaPkcs, c.certificado);
         return c.f->C_SignInit(c.sessao, &rsaPkcs, c.privada);),
    CASO("C_GetAttributeValue", Sessao, "private key, CKA_PRIVATE_EXPONENT", CKR_ATTRIBUTE_SENSITIVE,
         return indisponivel(c, c.privada, CKA_PRIVATE_EXPONENT, 512);),
    CASO("C_GetAttributeValue", Sessao, "private key, CKA_PRIME_1", CKR_ATTRIBUTE_SENSITIVE,
         return indisponivel(c, c.privada, CKA_PRIME_1, 512);),
    CASO("C_GetAttributeValue", Sessao, "private key, CKA_COEFFICIENT", CKR_ATTRIBUTE_SENSITIVE,
         return indisponivel(c, c.privada, CKA_COEFFICIENT, 512);),
    CASO("C_GetAttributeValue", Sessao, "public key, CKA_PRIVATE_EXPONENT", CKR_ATTRIBUTE_TYPE_INVALID,
         return indisponivel(c, c.publica, CKA_PRIVATE_EXPONENT, 512);),
    CASO("C_GetAttributeValue", Sessao, "certificate, CKA_VALUE in 1 byte", CKR_BUFFER_TOO_SMALL,
         return indisponivel(c, c.certificado, CKA_VALUE, 1);),
    CASO("C_GetAttributeValue", Sessao, "certificate, CKA_VALUE, null buffer", CKR_OK,
         CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
         return confere(c.f->C_GetAttributeValue(c.sessao, c.certificado, &a, 1),
                        [&] { return a.ulValueLen > 100 && a.ulValueLen != CK_UNAVAILABLE_INFORMATION; });),
    CASO("C_GetAttributeValue", Sessao, "unknown object", CKR_OBJECT_HANDLE_INVALID,
         return atributo(c, 999, CKA_LABEL, 64);),
    CASO("C_GetAttributeValue", Sessao, "a sensitive entry, then a too small one, then two that fit",
         CKR_ATTRIBUTE_SENSITIVE,
         // Every entry is answered, whatever the others get.
         unsigned char expoente[8], rotulo[1], id[64]; CK_OBJECT_CLASS classe = 0;
         CK_ATTRIBUTE m[] = {{CKA_PRIVATE_EXPONENT, expoente, sizeof expoente}, {CKA_LABEL, rotulo, 1},
                             {CKA_ID, id, sizeof id}, {CKA_CLASS, &classe, sizeof classe}};
         const CK_RV rv = c.f->C_GetAttributeValue(c.sessao, c.privada, m, 4);
         const bool certo = m[0].ulValueLen == CK_UNAVAILABLE_INFORMATION &&
                            m[1].ulValueLen == CK_UNAVAILABLE_INFORMATION && m[2].ulValueLen > 1 &&
                            m[2].ulValueLen <= sizeof id && classe == CKO_PRIVATE_KEY;
         return rv == CKR_ATTRIBUTE_SENSITIVE && !certo ? saidaErrada : rv;),
    CASO("C_GetAttributeValue", Sessao, "private key, CKA_SIGN", CKR_OK,
         return booleano(c, c.privada, CKA_SIGN, CK_TRUE);),
    CASO("C_GetAttributeValue", Sessao, "public key, CKA_SIGN", CKR_OK,
         return booleano(c, c.publica, CKA_SIGN, CK_FALSE);),

    // The login is the token's, and ends with its last session.
    CASO("C_Login", Logado, "user again", CKR_USER_ALREADY_LOGGED_IN,
         return c.f->C_Login(c.sessao, CKU_USER, nullptr, 0);),
    CASO("C_Logout", Logado, "once", CKR_OK, return c.f->C_Logout(c.sessao);),
    CASO("C_Logout", Logado, "twice", CKR_USER_NOT_LOGGED_IN,
         c.f->C_Logout(c.sessao); return c.f->C_Logout(c.sessao);),
    CASO("C_Login", Logado, "user, in a new session after the last one closed", CKR_OK,
         c.f->C_CloseSession(c.sessao);
         c.f->C_OpenSession(c.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &c.sessao);
         return c.f->C_Login(c.sessao, CKU_USER, nullptr, 0);),
    CASO("C_GetSessionInfo", Logado, "info", CKR_OK,
         CK_SESSION_INFO i{};
         return confere(c.f->C_GetSessionInfo(c.sessao, &i), [&] { return i.state == CKS_RO_USER_FUNCTIONS; });),

    CASO("C_FindObjectsInit", Busca, "again", CKR_OPERATION_ACTIVE, return c.f->C_FindObjectsInit(c.sessao, nullptr, 0);),
    CASO("C_FindObjects", Busca, "room for 8", CKR_OK,
         CK_OBJECT_HANDLE h[8]; CK_ULONG n = 0;
         return confere(c.f->C_FindObjects(c.sessao, h, 8, &n), [&] { return n >= 3; });),
    CASO("C_FindObjects", Busca, "null count", CKR_ARGUMENTS_BAD,
         CK_OBJECT_HANDLE h; return c.f->C_FindObjects(c.sessao, &h, 1, nullptr);),
    CASO("C_FindObjectsFinal", Busca, "once", CKR_OK, return c.f->C_FindObjectsFinal(c.sessao);),
    CASO("C_FindObjectsFinal", Busca, "twice", CKR_OPERATION_NOT_INITIALIZED,
         c.f->C_FindObjectsFinal(c.sessao); return c.f->C_FindObjectsFinal(c.sessao);),
    CASO("C_FindObjects", Busca, "after C_FindObjectsFinal", CKR_OPERATION_NOT_INITIALIZED,
         CK_OBJECT_HANDLE h; CK_ULONG n; c.f->C_FindObjectsFinal(c.sessao);
         return c.f->C_FindObjects(c.sessao, &h, 1, &n);),
    CASO("C_FindObjectsInit", Busca, "after C_FindObjectsFinal", CKR_OK,
         c.f->C_FindObjectsFinal(c.sessao); return c.f->C_FindObjectsInit(c.sessao, nullptr, 0);),
    CASO("C_SignInit", Busca, "RSA-PKCS, private key", CKR_OK, return c.f->C_SignInit(c.sessao, &rsaPkcs, c.privada);),

    // A signature ends with C_Sign or C_SignFinal, except for a length query and a buffer too
    // small; a bad argument ends it too.
    CASO("C_SignInit", Assinatura, "again", CKR_OPERATION_ACTIVE, return c.f->C_SignInit(c.sessao, &rsaPkcs, c.privada);),
    CASO("C_Login", Assinatura, "context specific", CKR_OK,
         return c.f->C_Login(c.sessao, CKU_CONTEXT_SPECIFIC, nullptr, 0);),
    CASO("C_Sign", Assinatura, "length query", CKR_OK,
         CK_ULONG n = 0;
         return confere(c.f->C_Sign(c.sessao, c.dados.data(), c.dados.size(), nullptr, &n), [&] { return n == 256; });),
    CASO("C_Sign", Assinatura, "length query twice", CKR_OK, assina(c, 0); return assina(c, 0);),
    CASO("C_Sign", Assinatura, "null length", CKR_ARGUMENTS_BAD,
         return c.f->C_Sign(c.sessao, c.dados.data(), c.dados.size(), nullptr, nullptr);),
    CASO("C_Sign", Assinatura, "null data of length 5", CKR_ARGUMENTS_BAD,
         CK_ULONG n = 0; return c.f->C_Sign(c.sessao, nullptr, 5, nullptr, &n);),
    CASO("C_Sign", Assinatura, "after a bad argument", CKR_OPERATION_NOT_INITIALIZED,
         CK_ULONG n = 0; c.f->C_Sign(c.sessao, nullptr, 5, nullptr, &n); return assina(c, 0);),
    CASO("C_SignInit", Assinatura, "after a bad argument", CKR_OK,
         c.f->C_Sign(c.sessao, c.dados.data(), c.dados.size(), nullptr, nullptr);
         return c.f->C_SignInit(c.sessao, &rsaPkcs, c.privada);),
    CASO("C_Sign", Assinatura, "after a signature", CKR_OPERATION_NOT_INITIALIZED,
         if (const CK_RV rv = assina(c, 512); rv != CKR_OK) return rv; return assina(c, 512);),
    CASO("C_SignUpdate", Assinatura, "null part of length 5", CKR_ARGUMENTS_BAD,
         return c.f->C_SignUpdate(c.sessao, nullptr, 5);),
    CASO("C_SignFinal", Assinatura, "after a bad C_SignUpdate", CKR_OPERATION_NOT_INITIALIZED,
         CK_ULONG n = 0; c.f->C_SignUpdate(c.sessao, nullptr, 5); return c.f->C_SignFinal(c.sessao, nullptr, &n);),
    CASO("C_Sign", Assinatura, "after C_SignUpdate", CKR_OPERATION_ACTIVE,
         c.f->C_SignUpdate(c.sessao, c.dados.data(), c.dados.size()); return assina(c, 0);),
    CASO("C_SignFinal", Assinatura, "length query after C_SignUpdate", CKR_OK, return parteEFim(c, 0);),
    CASO("C_SignFinal", Assinatura, "null length", CKR_ARGUMENTS_BAD,
         return c.f->C_SignFinal(c.sessao, nullptr, nullptr);),
    CASO("C_SignFinal", Assinatura, "after a signature in parts", CKR_OPERATION_NOT_INITIALIZED,
         if (const CK_RV rv = parteEFim(c, 512); rv != CKR_OK) return rv;
         CK_ULONG n = 0; return c.f->C_SignFinal(c.sessao, nullptr, &n);),
    CASO("C_FindObjectsInit", Assinatura, "empty template", CKR_OK,
         return c.f->C_FindObjectsInit(c.sessao, nullptr, 0);),
    CASO("C_Sign", Assinatura, "in another session of the slot", CKR_OPERATION_NOT_INITIALIZED,
         c.f->C_OpenSession(c.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &c.sessao); return assina(c, 0);),
};

#undef CASO

// Runs one case from its state; answers whether it gave the code expected.
bool executa(const Caso& caso, Contexto base, const char* fase)
{
    // prepara and the case write to this copy, so the handles of one case never reach the next
    // one.
    Contexto c = base;
    CK_RV rv = CKR_GENERAL_ERROR;
    const bool preparado = prepara(caso.estado, c);
    if (preparado)
        rv = caso.executa(c);
    // Runs whether the state was set up or not, and only after the case has given its code.
    // Without it, the next prepara would get CKR_CRYPTOKI_ALREADY_INITIALIZED and fail. Its own
    // code is ignored because after most Fora cases the module isn't initialised and the call is
    // refused, as it should be.
    base.f->C_Finalize(nullptr);
    // preparado is tested as well as the code because rv still holds its initial CKR_GENERAL_ERROR
    // when the case didn't run.
    if (preparado && rv == caso.esperado)
        return true;
    // Tells three failures apart: no state, the right code with wrong output, and another code.
    // fase begins with a space or is empty, so the brackets read "[outside after C_Finalize]" or
    // "[session]".
    if (!preparado)
        std::printf("FAIL %s [%s%s] %s: the state could not be set up\n", caso.chamada, nome(caso.estado),
                    fase, caso.argumentos);
    else if (rv == saidaErrada)
        std::printf("FAIL %s [%s%s] %s: 0x%lx, but what it wrote is wrong\n", caso.chamada,
                    nome(caso.estado), fase, caso.argumentos, caso.esperado);
    else
        std::printf("FAIL %s [%s%s] %s: 0x%lx, expected 0x%lx\n", caso.chamada, nome(caso.estado),
                    fase, caso.argumentos, rv, caso.esperado);
    return false;
}

} // namespace

// Runs the whole table on the module behind f and answers how many cases failed, 0 when all gave
// their code. The module must be loaded and not initialised on entry, or the first pass would not
// be outside its life; it is finalised again on return. Nothing here stops at a failure, so one
// run reports them all.
int verificaCodigosDoPadrao(CK_FUNCTION_LIST* f, const std::vector<unsigned char>& dados)
{
    Contexto base;
    base.f = f;
    base.dados = dados;
    int falhas = 0;
    int total = 0;
    // The text is both the label for the report and the kind of pass: the two with text take the
    // Fora cases, and the empty one between them takes all the others.
    for (const char* fase : {" before C_Initialize", "", " after C_Finalize"}) {
        for (const Caso& caso : casos) {
            const bool fora = caso.estado == Estado::Fora;
            // Skips when both sides are equal. A Fora case in the middle pass gives true == true
            // and is left out, a Sessao case in the first pass gives false == false and is left
            // out too, and the mixed pairs run.
            if (fora == (*fase == '\0'))
                continue;
            // Counts runs, not rows: a Fora row is counted twice and can also fail twice, once in
            // each outer pass.
            ++total;
            if (!executa(caso, base, fase))
                ++falhas;
        }
    }
    std::printf("cases=%d failures=%d\n", total, falhas);
    return falhas;
}
