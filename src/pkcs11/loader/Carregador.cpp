// The module as hosts load it: it exports the C_* entry points and nothing else, depends on
// nothing of keyhub's, and runs the module itself isolated beside it, so that no library of the
// host (a browser's own SQLite) can stand in for what keyhub links. Only the PKCS#11 calls, with
// memory the host owns, cross over.

#include <Qor/Platform/IsolatedLibrary.h>
#include <Qor/Platform/NoDestructor.h>

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace {

class Carregador {
public:
    // The module's function list, loading the module on first use; nullptr when it cannot load.
    CK_FUNCTION_LIST* funcoes()
    {
        if (CK_FUNCTION_LIST* f = funcoes_.load(std::memory_order_acquire))
            return f;
        std::lock_guard<std::mutex> trava(mutex_);
        if (funcoes_.load(std::memory_order_relaxed) == nullptr)
            carrega();
        return funcoes_.load(std::memory_order_relaxed);
    }

    // Finalises the module if it was loaded; C_Finalize answers whatever state it finds.
    void finaliza() noexcept
    {
        if (CK_FUNCTION_LIST* f = funcoes_.load(std::memory_order_acquire))
            f->C_Finalize(nullptr);
    }

private:
    void carrega() noexcept
    {
        try {
            auto modulo = Qor::Platform::IsolatedLibrary::openBeside(this, TOKENMOD_IMPLEMENTACAO);
            auto obtem = reinterpret_cast<CK_C_GetFunctionList>(modulo->symbol("C_GetFunctionList"));
            CK_FUNCTION_LIST* f = nullptr;
            if (obtem == nullptr || obtem(&f) != CKR_OK || f == nullptr)
                return;
            // Never unloaded: a later load of the loader finds the same module, and nothing of
            // it stays on the heap once the loader itself is unloaded.
            modulo->keepLoaded();
            funcoes_.store(f, std::memory_order_release);
        } catch (...) {
            // The host hears CKR_GENERAL_ERROR from the call that needed the module.
        }
    }

    std::mutex mutex_;
    std::atomic<CK_FUNCTION_LIST*> funcoes_{nullptr};
};

// Never destroyed, and the module never unloaded: at the process's exit a host's thread may
// still be inside the module, and the host's exit-time clean-up may still call it through the
// exports below.
Qor::Platform::NoDestructor<Carregador> carregador;

// The loader's own unload (the host's dlclose): a module the host left initialised is finalised,
// so that none of its threads runs on. The loader's ELF destructor rather than a static object's:
// at the process's exit it runs only after every exit-time destructor, the module's own end
// among them, which left the module finalised, so nothing is done then, however many times the
// host unloaded and loaded the loader before (a static object of a later load would be
// destroyed before the module's end, and finalise it whole inside the exit).
__attribute__((destructor)) void fimDoCarregador()
{
    carregador->finaliza();
}

} // namespace

// The one export per entry point that hosts which look the names up by dlsym call.
#define QOR_PONTE(nome, parametros, argumentos)                                                  \
    CK_RV nome parametros                                                                        \
    {                                                                                            \
        const CK_FUNCTION_LIST* f = carregador->funcoes();                                       \
        return f != nullptr ? f->nome argumentos : CKR_GENERAL_ERROR;                            \
    }

#pragma GCC visibility push(default)
extern "C" {

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR lista)
{
    if (lista == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_FUNCTION_LIST* f = carregador->funcoes();
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    *lista = f;
    return CKR_OK;
}

QOR_PONTE(C_Initialize, (CK_VOID_PTR init_args), (init_args))
QOR_PONTE(C_Finalize, (CK_VOID_PTR reserved), (reserved))
QOR_PONTE(C_GetInfo, (CK_INFO_PTR info), (info))
QOR_PONTE(C_GetSlotList, (CK_BYTE token_present, CK_SLOT_ID_PTR slot_list, CK_ULONG_PTR count),
          (token_present, slot_list, count))
QOR_PONTE(C_GetSlotInfo, (CK_SLOT_ID slot_id, CK_SLOT_INFO_PTR info), (slot_id, info))
QOR_PONTE(C_GetTokenInfo, (CK_SLOT_ID slot_id, CK_TOKEN_INFO_PTR info), (slot_id, info))
QOR_PONTE(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved),
          (flags, slot, reserved))
QOR_PONTE(C_GetMechanismList, (CK_SLOT_ID slot_id, CK_MECHANISM_TYPE_PTR mechanism_list,
          CK_ULONG_PTR count), (slot_id, mechanism_list, count))
QOR_PONTE(C_GetMechanismInfo, (CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type,
          CK_MECHANISM_INFO_PTR info), (slot_id, type, info))
QOR_PONTE(C_InitToken, (CK_SLOT_ID slot_id, CK_BYTE_PTR pin, CK_ULONG pin_len, CK_BYTE_PTR label),
          (slot_id, pin, pin_len, label))
QOR_PONTE(C_InitPIN, (CK_SESSION_HANDLE session, CK_BYTE_PTR pin, CK_ULONG pin_len),
          (session, pin, pin_len))
QOR_PONTE(C_SetPIN, (CK_SESSION_HANDLE session, CK_BYTE_PTR old_pin, CK_ULONG old_len,
          CK_BYTE_PTR new_pin, CK_ULONG new_len), (session, old_pin, old_len, new_pin, new_len))
QOR_PONTE(C_OpenSession, (CK_SLOT_ID slot_id, CK_FLAGS flags, CK_VOID_PTR application,
          CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session),
          (slot_id, flags, application, notify, session))
QOR_PONTE(C_CloseSession, (CK_SESSION_HANDLE session), (session))
QOR_PONTE(C_CloseAllSessions, (CK_SLOT_ID slot_id), (slot_id))
QOR_PONTE(C_GetSessionInfo, (CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info), (session, info))
QOR_PONTE(C_GetOperationState, (CK_SESSION_HANDLE session, CK_BYTE_PTR operation_state,
          CK_ULONG_PTR operation_state_len), (session, operation_state, operation_state_len))
QOR_PONTE(C_SetOperationState, (CK_SESSION_HANDLE session, CK_BYTE_PTR operation_state,
          CK_ULONG operation_state_len, CK_OBJECT_HANDLE encryption_key,
          CK_OBJECT_HANDLE authentiation_key),
          (session, operation_state, operation_state_len, encryption_key, authentiation_key))
QOR_PONTE(C_Login, (CK_SESSION_HANDLE session, CK_USER_TYPE user_type, CK_BYTE_PTR pin,
          CK_ULONG pin_len), (session, user_type, pin, pin_len))
QOR_PONTE(C_Logout, (CK_SESSION_HANDLE session), (session))
QOR_PONTE(C_CreateObject, (CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
          CK_OBJECT_HANDLE_PTR object), (session, templ, count, object))
QOR_PONTE(C_CopyObject, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
          CK_ULONG count, CK_OBJECT_HANDLE_PTR new_object),
          (session, object, templ, count, new_object))
QOR_PONTE(C_DestroyObject, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object), (session, object))
QOR_PONTE(C_GetObjectSize, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size),
          (session, object, size))
QOR_PONTE(C_GetAttributeValue, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
          CK_ATTRIBUTE_PTR templ, CK_ULONG count), (session, object, templ, count))
QOR_PONTE(C_SetAttributeValue, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
          CK_ATTRIBUTE_PTR templ, CK_ULONG count), (session, object, templ, count))
QOR_PONTE(C_FindObjectsInit, (CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count),
          (session, templ, count))
QOR_PONTE(C_FindObjects, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR object,
          CK_ULONG max_object_count, CK_ULONG_PTR object_count),
          (session, object, max_object_count, object_count))
QOR_PONTE(C_FindObjectsFinal, (CK_SESSION_HANDLE session), (session))
QOR_PONTE(C_EncryptInit, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
          CK_OBJECT_HANDLE key), (session, mechanism, key))
QOR_PONTE(C_Encrypt, (CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
          CK_BYTE_PTR encrypted_data, CK_ULONG_PTR encrypted_data_len),
          (session, data, data_len, encrypted_data, encrypted_data_len))
QOR_PONTE(C_EncryptUpdate, (CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len,
          CK_BYTE_PTR encrypted_part, CK_ULONG_PTR encrypted_part_len),
          (session, part, part_len, encrypted_part, encrypted_part_len))
QOR_PONTE(C_EncryptFinal, (CK_SESSION_HANDLE session, CK_BYTE_PTR last_encrypted_part,
          CK_ULONG_PTR last_encrypted_part_len),
          (session, last_encrypted_part, last_encrypted_part_len))
QOR_PONTE(C_DecryptInit, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
          CK_OBJECT_HANDLE key), (session, mechanism, key))
QOR_PONTE(C_Decrypt, (CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_data,
          CK_ULONG encrypted_data_len, CK_BYTE_PTR data, CK_ULONG_PTR data_len),
          (session, encrypted_data, encrypted_data_len, data, data_len))
QOR_PONTE(C_DecryptUpdate, (CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_part,
          CK_ULONG encrypted_part_len, CK_BYTE_PTR part, CK_ULONG_PTR part_len),
          (session, encrypted_part, encrypted_part_len, part, part_len))
QOR_PONTE(C_DecryptFinal, (CK_SESSION_HANDLE session, CK_BYTE_PTR last_part,
          CK_ULONG_PTR last_part_len), (session, last_part, last_part_len))
QOR_PONTE(C_DigestInit, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism),
          (session, mechanism))
QOR_PONTE(C_Digest, (CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
          CK_BYTE_PTR digest, CK_ULONG_PTR digest_len),
          (session, data, data_len, digest, digest_len))
QOR_PONTE(C_DigestUpdate, (CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len),
          (session, part, part_len))
QOR_PONTE(C_DigestKey, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key), (session, key))
QOR_PONTE(C_DigestFinal, (CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digest_len),
          (session, digest, digest_len))
QOR_PONTE(C_SignInit, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key),
          (session, mechanism, key))
QOR_PONTE(C_Sign, (CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
          CK_BYTE_PTR signature, CK_ULONG_PTR signature_len),
          (session, data, data_len, signature, signature_len))
QOR_PONTE(C_SignUpdate, (CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len),
          (session, part, part_len))
QOR_PONTE(C_SignFinal, (CK_SESSION_HANDLE session, CK_BYTE_PTR signature,
          CK_ULONG_PTR signature_len), (session, signature, signature_len))
QOR_PONTE(C_SignRecoverInit, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
          CK_OBJECT_HANDLE key), (session, mechanism, key))
QOR_PONTE(C_SignRecover, (CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
          CK_BYTE_PTR signature, CK_ULONG_PTR signature_len),
          (session, data, data_len, signature, signature_len))
QOR_PONTE(C_VerifyInit, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
          CK_OBJECT_HANDLE key), (session, mechanism, key))
QOR_PONTE(C_Verify, (CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
          CK_BYTE_PTR signature, CK_ULONG signature_len),
          (session, data, data_len, signature, signature_len))
QOR_PONTE(C_VerifyUpdate, (CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len),
          (session, part, part_len))
QOR_PONTE(C_VerifyFinal, (CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signature_len),
          (session, signature, signature_len))
QOR_PONTE(C_VerifyRecoverInit, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
          CK_OBJECT_HANDLE key), (session, mechanism, key))
QOR_PONTE(C_VerifyRecover, (CK_SESSION_HANDLE session, CK_BYTE_PTR signature,
          CK_ULONG signature_len, CK_BYTE_PTR data, CK_ULONG_PTR data_len),
          (session, signature, signature_len, data, data_len))
QOR_PONTE(C_DigestEncryptUpdate, (CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len,
          CK_BYTE_PTR encrypted_part, CK_ULONG_PTR encrypted_part_len),
          (session, part, part_len, encrypted_part, encrypted_part_len))
QOR_PONTE(C_DecryptDigestUpdate, (CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_part,
          CK_ULONG encrypted_part_len, CK_BYTE_PTR part, CK_ULONG_PTR part_len),
          (session, encrypted_part, encrypted_part_len, part, part_len))
QOR_PONTE(C_SignEncryptUpdate, (CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len,
          CK_BYTE_PTR encrypted_part, CK_ULONG_PTR encrypted_part_len),
          (session, part, part_len, encrypted_part, encrypted_part_len))
QOR_PONTE(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_part,
          CK_ULONG encrypted_part_len, CK_BYTE_PTR part, CK_ULONG_PTR part_len),
          (session, encrypted_part, encrypted_part_len, part, part_len))
QOR_PONTE(C_GenerateKey, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
          CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR key),
          (session, mechanism, templ, count, key))
QOR_PONTE(C_GenerateKeyPair, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
          CK_ATTRIBUTE_PTR public_key_template, CK_ULONG public_key_attribute_count,
          CK_ATTRIBUTE_PTR private_key_template, CK_ULONG private_key_attribute_count,
          CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key),
          (session, mechanism, public_key_template, public_key_attribute_count,
           private_key_template, private_key_attribute_count, public_key, private_key))
QOR_PONTE(C_WrapKey, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
          CK_OBJECT_HANDLE wrapping_key, CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped_key,
          CK_ULONG_PTR wrapped_key_len),
          (session, mechanism, wrapping_key, key, wrapped_key, wrapped_key_len))
QOR_PONTE(C_UnwrapKey, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
          CK_OBJECT_HANDLE unwrapping_key, CK_BYTE_PTR wrapped_key, CK_ULONG wrapped_key_len,
          CK_ATTRIBUTE_PTR templ, CK_ULONG attribute_count, CK_OBJECT_HANDLE_PTR key),
          (session, mechanism, unwrapping_key, wrapped_key, wrapped_key_len, templ, attribute_count,
           key))
QOR_PONTE(C_DeriveKey, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
          CK_OBJECT_HANDLE base_key, CK_ATTRIBUTE_PTR templ, CK_ULONG attribute_count,
          CK_OBJECT_HANDLE_PTR key), (session, mechanism, base_key, templ, attribute_count, key))
QOR_PONTE(C_SeedRandom, (CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG seed_len),
          (session, seed, seed_len))
QOR_PONTE(C_GenerateRandom, (CK_SESSION_HANDLE session, CK_BYTE_PTR random_data,
          CK_ULONG random_len), (session, random_data, random_len))
QOR_PONTE(C_GetFunctionStatus, (CK_SESSION_HANDLE session), (session))
QOR_PONTE(C_CancelFunction, (CK_SESSION_HANDLE session), (session))

} // extern "C"
#pragma GCC visibility pop
