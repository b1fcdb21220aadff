// The C_ entry points: each checks its arguments, hands them to the module object and turns
// whatever escapes into a return value, in one place.

#include <Qor/Boundary.h>
#include <Qor/KMS/PKCS11/Cryptoki.h>
#include <Qor/KMS/PKCS11/KmsPkcs11.h>

#include <Poco/Logger.h>

#include <exception>
#include <new>
#include <optional>

using Qor::KMS::PKCS11::KmsPkcs11;

namespace {

// Logged under the entry's own logger, as the host's call named it.
CK_RV registra(const std::exception& e, const char* entrada, CK_RV resultado)
{
    // Poco creates a logger on the first request for its name, so each entry can be filtered
    // apart, such as "C_Sign".
    Poco::Logger& log = Poco::Logger::get(entrada);
    if (log.error())
        log.error(e.what(), __FILE__, __LINE__);
    // The result passes through unchanged, which lets each handler below log and choose its code
    // in one expression.
    return resultado;
}

// Never destroyed: a host's exit-time clean-up may still call C_Finalize.
const Qor::Boundary<CK_RV>& entradas = *new Qor::Boundary<CK_RV>{
    Qor::Boundary<CK_RV>::on<std::bad_alloc>([](const std::bad_alloc& e, const char* entrada) {
        // std::bad_alloc is itself a std::exception; its own handler is what lets a host tell
        // exhausted memory from other failures.
        return registra(e, entrada, CKR_HOST_MEMORY);
    }),
    Qor::Boundary<CK_RV>::on<std::exception>([](const std::exception& e, const char* entrada) {
        // The host sees only the general code; the exception's text goes to the log and nowhere
        // else.
        return registra(e, entrada, CKR_GENERAL_ERROR);
    }),
    Qor::Boundary<CK_RV>::otherwise(CKR_GENERAL_ERROR),
};

// Runs an operation and returns its code, or the code that entradas gives for what it threw. The
// callers are C functions, which have no way to receive a C++ exception, hence the noexcept.
template <typename Operacao>
CK_RV traduz(const char* entrada, Operacao&& operacao) noexcept
{
    try {
        // A handler in entradas also allocates and writes to the log, so it can throw while
        // dealing with the first exception; the catch below is for that second one.
        return entradas.call(entrada, std::forward<Operacao>(operacao));
    } catch (...) {
        return CKR_GENERAL_ERROR; // a log line that could not be written
    }
}

// All entries share this one instance; the file itself keeps no session or slot state.
KmsPkcs11& modulo() { return KmsPkcs11::getInstance(); }

// Every entry but C_Initialize and C_Finalize: a call counts as inside the module until it
// returns, so that C_Finalize waits for it. Those two are not counted: they take turns with each
// other in the module (KmsPkcs11::initialize), and a C_Initialize that waits for a C_Finalize to
// end must not be a call that C_Finalize waits for.
template <typename Operacao>
CK_RV fronteira(const char* entrada, Operacao&& operacao) noexcept
{
    // An empty optional means that the module is not initialized, and the operation is then never
    // run. entra and sai stand outside traduz's try block in a noexcept function, so neither may
    // let an exception out.
    const std::optional<unsigned long> dentro = modulo().entra();
    if (!dentro)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // The argument traduz(...) is evaluated before sai is entered, and it cannot throw, so every
    // successful entra is paired with one sai, even when the operation fails. sai gets back the
    // number that entra gave, and what it returns is what the host receives, not necessarily the
    // operation's own code.
    return modulo().sai(*dentro, traduz(entrada, std::forward<Operacao>(operacao)));
}

// Used by entries that skip fronteira: there is no check for initialization, and C_Finalize does
// not wait for these calls.
CK_RV naoSuportada(const char* entrada) noexcept
{
    // A failure to log is dropped, since the answer does not depend on it and nothing may leave a
    // noexcept function.
    try {
        Poco::Logger& log = Poco::Logger::get(entrada);
        if (log.warning())
            log.warning("NOT SUPPORTED", __FILE__, __LINE__);
    } catch (...) {
    }
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The application's locking: none, or all four mutex functions (the module locks on its own
// either way); the reserved field must be null.
bool argumentosDeInicioValidos(CK_VOID_PTR pInitArgs)
{
    // The standard lets a host pass null when it has no locking wishes to state.
    if (pInitArgs == nullptr)
        return true;
    const auto* a = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
    // Each comparison adds 0 or 1. A host giving only CreateMutex and LockMutex reaches 2, which
    // is neither none nor all, and C_Initialize answers CKR_ARGUMENTS_BAD.
    const int funcoes = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) +
                        (a->LockMutex != nullptr) + (a->UnlockMutex != nullptr);
    return a->pReserved == nullptr && (funcoes == 0 || funcoes == 4);
}

// The name serves as the logger's name through #nome. The body is variadic because commas in its
// calls would otherwise split it into several macro arguments.
#define QOR_ENTRADA(nome, ...) fronteira(#nome, [&]() -> CK_RV { __VA_ARGS__ })
// The return leaves the enclosing lambda, not the C_ function, so a refused argument still goes
// through sai in fronteira. It expands to a complete if statement, which is why its uses carry no
// semicolon.
#define QOR_EXIGE(condicao)                                                                      \
    if (!(condicao))                                                                             \
        return CKR_ARGUMENTS_BAD;

} // namespace

// The entry points are the module's only exports; the version script hides everything else.
#pragma GCC visibility push(default)
extern "C" {

// Goes straight to traduz because fronteira would refuse it: before this call succeeds the module
// is not initialized.
CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    return traduz("C_Initialize", [&]() -> CK_RV {
        // Arguments are judged before the module is touched, so a bad structure changes no state.
        QOR_EXIGE(argumentosDeInicioValidos(pInitArgs))
        return modulo().initialize();
    });
}

// A non-null pReserved is refused before finalize is called, and the module stays as it was.
CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    return traduz("C_Finalize", [&]() -> CK_RV { QOR_EXIGE(pReserved == nullptr) return modulo().finalize(); });
}

// pInfo is passed on as the host gave it, so a null pointer is for the module's method to judge.
CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    return QOR_ENTRADA(C_GetInfo, return modulo().getInfo(pInfo););
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    // pulCount is required even when pSlotList is null, since that form asks just for the number
    // of slots.
    return QOR_ENTRADA(C_GetSlotList, QOR_EXIGE(pulCount != nullptr)
                       return modulo().getSlotList(tokenPresent, pSlotList, pulCount););
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return QOR_ENTRADA(C_GetSlotInfo, return modulo().getSlotInfo(slotID, pInfo););
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return QOR_ENTRADA(C_GetTokenInfo, return modulo().getTokenInfo(slotID, pInfo););
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    // The slot's getMechanismList writes *pulCount on every path, so null stops here. With its
    // single mechanism, a null list gives a count of 1, while a list with room for 0 gives
    // CKR_BUFFER_TOO_SMALL and also sets the count to 1.
    return QOR_ENTRADA(C_GetMechanismList, QOR_EXIGE(pulCount != nullptr)
                       return modulo().getMechanismList(slotID, pMechanismList, pulCount););
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    // In the slot's table only CKM_RSA_PKCS is found; another type yields CKR_MECHANISM_INVALID
    // and leaves pInfo unwritten.
    return QOR_ENTRADA(C_GetMechanismInfo, return modulo().getMechanismInfo(slotID, type, pInfo););
}

// The application pointer and the notification callback are unnamed and dropped, so the host's
// callback is never called. In the slot, flags without CKF_SERIAL_SESSION are refused, while a
// read-write request is accepted as read-only.
CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession)
{
    return QOR_ENTRADA(C_OpenSession, QOR_EXIGE(phSession != nullptr)
                       return modulo().openSession(slotID, flags, phSession););
}

// Closing can also end the login: the slot clears it when its session count falls to zero.
CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return QOR_ENTRADA(C_CloseSession, return modulo().closeSession(hSession););
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return QOR_ENTRADA(C_CloseAllSessions, return modulo().closeAllSessions(slotID););
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return QOR_ENTRADA(C_GetSessionInfo, QOR_EXIGE(pInfo != nullptr)
                       return modulo().getSessionInfo(hSession, pInfo););
}

// The PIN is not read: the service asks for the credential when it signs.
CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    // A null PIN of length 0 is what hosts send to a token with CKF_PROTECTED_AUTHENTICATION_PATH,
    // a flag that getTokenInfo sets. Null with a length of 4 contradicts itself and is refused.
    return QOR_ENTRADA(C_Login, QOR_EXIGE(pPin != nullptr || ulPinLen == 0)
                       return modulo().login(hSession, userType););
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    // The login belongs to the slot, not to the session named here, so a logout holds for the
    // token's other sessions too.
    return QOR_ENTRADA(C_Logout, return modulo().logout(hSession););
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // Null with a count of 0 is valid: the slot's loop has nothing to answer and returns CKR_OK if
    // the object exists. With entries, the template is both input and output, as each ulValueLen
    // is rewritten.
    return QOR_ENTRADA(C_GetAttributeValue, QOR_EXIGE(pTemplate != nullptr || ulCount == 0)
                       return modulo().getAttributeValue(hSession, hObject, pTemplate, ulCount););
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // An empty template must pass, because in the standard it is how a host asks for all objects.
    return QOR_ENTRADA(C_FindObjectsInit, QOR_EXIGE(pTemplate != nullptr || ulCount == 0)
                       return modulo().findObjectsInit(hSession, pTemplate, ulCount););
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    // A null phObject is accepted only with a maximum of 0, when there is no handle to store. The
    // count has no such exception, as it is the way a host learns that the search has run out.
    return QOR_ENTRADA(C_FindObjects,
                       QOR_EXIGE(pulObjectCount != nullptr &&
                                 (phObject != nullptr || ulMaxObjectCount == 0))
                       return modulo().findObjects(hSession, phObject, ulMaxObjectCount,
                                                   pulObjectCount););
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return QOR_ENTRADA(C_FindObjectsFinal, return modulo().findObjectsFinal(hSession););
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    // A null mechanism is refused before the session is looked up, so it does not disturb an
    // operation already begun there.
    return QOR_ENTRADA(C_SignInit, QOR_EXIGE(pMechanism != nullptr)
                       return modulo().signInit(hSession, pMechanism, hKey););
}

// The signing calls check their arguments in the session: a bad argument ends the operation.
CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    // Runs before fronteira counts the call: C_Finalize does not wait for this step, and it
    // happens whether or not the module is initialized. It is outside traduz as well, so it has to
    // deal with its own failures.
    modulo().preparaAssinatura();
    return QOR_ENTRADA(C_Sign, return modulo().sign(hSession, pData, ulDataLen, pSignature,
                                                    pulSignatureLen););
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    // No preparaAssinatura here: it is called by the two entries that can deliver a signature,
    // C_Sign and C_SignFinal.
    return QOR_ENTRADA(C_SignUpdate, return modulo().signUpdate(hSession, pPart, ulPartLen););
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    modulo().preparaAssinatura();
    return QOR_ENTRADA(C_SignFinal,
                       return modulo().signFinal(hSession, pSignature, pulSignatureLen););
}

CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR)
{
    // The flags are ignored, so a host asking to block and one passing CKF_DONT_BLOCK are treated
    // alike.
    return QOR_ENTRADA(C_WaitForSlotEvent, return modulo().waitForSlotEvent(););
}

// Functions run to their end on the caller's thread: there is nothing to ask about or cancel.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }
// Like the function above, this bypasses fronteira and gives the same answer before C_Initialize.
CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }

// Entries the token does not offer: they read nothing and answer the same at any time.
#define QOR_NAO_SUPORTADA(nome, ...)                                                             \
    CK_RV nome(__VA_ARGS__) { return naoSuportada(#nome); }

// Each line defines a real function, since the standard wants every slot of the function list
// filled, even for what a token lacks. The parameter types must match the declared prototypes for
// the address to fit its slot; the parameters are unnamed because none is used.
QOR_NAO_SUPORTADA(C_InitToken, CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)
QOR_NAO_SUPORTADA(C_InitPIN, CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG)
QOR_NAO_SUPORTADA(C_SetPIN, CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
QOR_NAO_SUPORTADA(C_GetOperationState, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_SetOperationState, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                  CK_OBJECT_HANDLE)
QOR_NAO_SUPORTADA(C_CreateObject, CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
QOR_NAO_SUPORTADA(C_CopyObject, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR)
QOR_NAO_SUPORTADA(C_DestroyObject, CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
QOR_NAO_SUPORTADA(C_GetObjectSize, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_SetAttributeValue, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG)
QOR_NAO_SUPORTADA(C_EncryptInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
QOR_NAO_SUPORTADA(C_Encrypt, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_EncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_EncryptFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_DecryptInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
QOR_NAO_SUPORTADA(C_Decrypt, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_DecryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_DecryptFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_DigestInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR)
QOR_NAO_SUPORTADA(C_Digest, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_DigestUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
QOR_NAO_SUPORTADA(C_DigestKey, CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
QOR_NAO_SUPORTADA(C_DigestFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_SignRecoverInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
QOR_NAO_SUPORTADA(C_SignRecover, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_VerifyInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
QOR_NAO_SUPORTADA(C_Verify, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG)
QOR_NAO_SUPORTADA(C_VerifyUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
QOR_NAO_SUPORTADA(C_VerifyFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
QOR_NAO_SUPORTADA(C_VerifyRecoverInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
QOR_NAO_SUPORTADA(C_VerifyRecover, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_DigestEncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_DecryptDigestUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_SignEncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_DecryptVerifyUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                  CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_GenerateKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR)
QOR_NAO_SUPORTADA(C_GenerateKeyPair, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR)
QOR_NAO_SUPORTADA(C_WrapKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                  CK_BYTE_PTR, CK_ULONG_PTR)
QOR_NAO_SUPORTADA(C_UnwrapKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                  CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
QOR_NAO_SUPORTADA(C_DeriveKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                  CK_ULONG, CK_OBJECT_HANDLE_PTR)
// The token has no random number generator (no CKF_RNG): the standard answer says so, and
// hosts that test a token (OpenSC's --test) skip the generator instead of failing.
CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
{
    // Called for its log line alone; the code it returns is discarded in favour of the one below.
    naoSuportada("C_SeedRandom");
    return CKR_RANDOM_NO_RNG;
}
// The host's buffer is left untouched, so its contents must not be taken as random bytes.
CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
{
    naoSuportada("C_GenerateRandom");
    return CKR_RANDOM_NO_RNG;
}

// Hosts usually look up this symbol first and reach the rest through the table, so it works before
// C_Initialize and does not go through fronteira.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    // Static because the host keeps the pointer after the call; it must not free it. The entries
    // are matched by position to the fields of CK_FUNCTION_LIST, and many share a signature:
    // swapping C_Encrypt and C_Decrypt would still compile and send calls to the wrong function.
    // {2, 20} tells the host which version of the interface the table follows.
    static CK_FUNCTION_LIST lista = {
        {2, 20},
        C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo,
        C_GetTokenInfo, C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN,
        C_OpenSession, C_CloseSession, C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState,
        C_SetOperationState, C_Login, C_Logout, C_CreateObject, C_CopyObject, C_DestroyObject,
        C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue, C_FindObjectsInit,
        C_FindObjects, C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate,
        C_EncryptFinal, C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit,
        C_Digest, C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate,
        C_SignFinal, C_SignRecoverInit, C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate,
        C_VerifyFinal, C_VerifyRecoverInit, C_VerifyRecover, C_DigestEncryptUpdate,
        C_DecryptDigestUpdate, C_SignEncryptUpdate, C_DecryptVerifyUpdate, C_GenerateKey,
        C_GenerateKeyPair,
        C_WrapKey, C_UnwrapKey, C_DeriveKey, C_SeedRandom, C_GenerateRandom,
        C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
    };
    if (ppFunctionList == nullptr)
        return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &lista;
    // Every successful call hands out the same table, so repeated calls cost nothing and need no
    // release.
    return CKR_OK;
}

} // extern "C"
#pragma GCC visibility pop
