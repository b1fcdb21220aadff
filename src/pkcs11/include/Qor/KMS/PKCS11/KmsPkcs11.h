#pragma once

#include <Qor/KMS/PKCS11/Cryptoki.h>
#include <Qor/KMS/PKCS11/KmsPkcs11Slot.h>
#include <Qor/KMS/PKCS11/Nucleo.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace Qor::KMS::PKCS11 {

// The module's state behind the C_ entry points: one slot per enabled key with a certificate,
// and the table of open sessions. The tables are guarded here; a remote signature runs
// outside that guard, so one session's signature never blocks another session.
class KmsPkcs11 {
public:
    // The one object, never destroyed: a host's thread may still be inside, and its exit-time
    // clean-up may still call C_Finalize, while the process destroys its static objects.
    static KmsPkcs11& getInstance();
    virtual ~KmsPkcs11();

    // The module's end without C_Finalize. Unloaded by the host, it finalises, with keyhub still
    // loaded. At the process's exit it leaves the module finalised and touches nothing else: the
    // host's threads inside go on waiting, on objects that stay, until the process is gone.
    void terminaSemFinalize() noexcept;
    // Nucleo::preparaRede for a signing call about to enter; nothing when the module is not
    // initialised.
    void preparaAssinatura() noexcept;
    // In a child made by fork, which holds only the thread that forked: the module is anew,
    // finalised, with its locks free. What the parent had open is left as it is, never ended:
    // threads the child does not have may hold it.
    void recomecaNoFilho() noexcept;

    // For tests of the module's own rules: what stands for keyhub from the next C_Initialize.
    void setNucleo(std::shared_ptr<Nucleo> nucleo);

    // C_Initialize and C_Finalize take turns, each whole: a C_Initialize that meets a
    // C_Finalize waits for its end and then starts the module, so each answer tells the state it
    // left, and the state after both is the one the later of them made.
    CK_RV initialize();
    // Returns once no other call is inside the module and nothing of keyhub's runs for it
    // (bounded by how long the calls inside still take once keyhub's waits are interrupted).
    // However it ends, a thrown exception included, the module may be started again.
    CK_RV finalize();

    // Every host call but C_Initialize and C_Finalize, from its entry point's start to its end.
    // None is let in while C_Finalize runs (entra gives nothing); a call that was inside when
    // C_Finalize began ends with an error, never CKR_OK (sai gives the code the host receives).
    std::optional<unsigned long> entra();
    CK_RV sai(unsigned long entrada, CK_RV rv);
    CK_RV getInfo(CK_INFO* pInfo);
    CK_RV getSlotList(CK_ULONG tokenPresent, CK_SLOT_ID* pSlotList, CK_ULONG* pulCount);
    CK_RV getSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* pInfo);
    CK_RV getTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* pInfo);
    CK_RV getMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE* pMechanismList, CK_ULONG* pulCount);
    CK_RV getMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo);
    CK_RV waitForSlotEvent();
    CK_RV openSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE* phSession);
    CK_RV closeSession(CK_SESSION_HANDLE hSession);
    CK_RV closeAllSessions(CK_SLOT_ID slotID);
    CK_RV login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType);
    CK_RV logout(CK_SESSION_HANDLE hSession);
    CK_RV getSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* pInfo);
    CK_RV getAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                            CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV findObjectsInit(CK_SESSION_HANDLE hSession, const CK_ATTRIBUTE* pTemplate,
                          CK_ULONG ulCount);
    CK_RV findObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* phObject,
                      CK_ULONG ulMaxObjectCount, CK_ULONG* pulObjectCount);
    CK_RV findObjectsFinal(CK_SESSION_HANDLE hSession);
    CK_RV signInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism,
                   CK_OBJECT_HANDLE hKey);
    CK_RV sign(CK_SESSION_HANDLE hSession, const CK_BYTE* pData, CK_ULONG ulDataLen,
               CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);
    CK_RV signUpdate(CK_SESSION_HANDLE hSession, const CK_BYTE* pPart, CK_ULONG ulPartLen);
    CK_RV signFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);

private:
    KmsPkcs11();
    void buildSlots();
    void esvazia();
    // An open session with the slot it belongs to: a call holds both, so neither ends under it
    // when another thread closes the session or finalises the module.
    struct SessaoAberta {
        std::shared_ptr<KmsPkcs11Slot> slot;
        std::shared_ptr<KmsPkcs11Session> sessao;
    };
    // Each answers CKR_OK and the slot or session, or why there is none: the module is not
    // initialised, or it holds no such slot or session.
    CK_RV sessao(CK_SESSION_HANDLE hSession, SessaoAberta& aberta) const;
    CK_RV slot(CK_SLOT_ID slotID, const char* operacao, std::shared_ptr<KmsPkcs11Slot>& slot) const;
    CK_RV estado() const;

    // Waits until no host call is inside, at most the limit; false when one still is.
    bool aguardaChamadas(std::chrono::milliseconds limite);
    // How many host calls are inside.
    std::int64_t dentro() const;
    // A call leaves the count of its thread; the module's phase as it then was.
    std::uint64_t deixa();

    // Held by C_Initialize and C_Finalize for the whole of each.
    std::mutex ciclo_;
    mutable std::mutex mutex_;
    bool initialized_ = false;
    // Set in a child made by fork until its first C_Initialize.
    bool filho_ = false;
    // The calls inside the module, counted per thread, each count in a cache line of its own:
    // calls on different threads share nothing that they write on the way in and out, and
    // C_Finalize adds the counts up. A thread counts in and out on the same one.
    struct alignas(64) Contagem {
        std::atomic<std::int64_t> n{0};
    };
    static constexpr std::size_t kContagens = 32;
    std::array<Contagem, kContagens> dentro_{};
    // The module's phase, which calls only read until C_Finalize writes it: whether C_Finalize
    // runs (bit 0) and how many times it began (the rest; a call that leaves under another
    // number than it entered with met a C_Finalize).
    std::atomic<std::uint64_t> fase_{0};
    // Set when the process's exit ended the module: a call it cut answers as one that met
    // C_Finalize, whatever failure the cut gave it (a request refused because the process ends).
    std::atomic<bool> processoSaiu_{false};
    // Where C_Finalize waits for the last call inside to leave; a call that leaves while it runs
    // wakes it.
    std::mutex esperaMutex_;
    std::condition_variable semChamadas_;
    bool preparado_ = false;
    std::shared_ptr<Nucleo> nucleo_;
    std::map<CK_SLOT_ID, std::shared_ptr<KmsPkcs11Slot>> slots_;
    // Every open session: a call on a session finds it, and its slot, in one hashed look-up,
    // whatever the number of slots and sessions.
    std::unordered_map<CK_SESSION_HANDLE, SessaoAberta> sessions_;
};

} // namespace Qor::KMS::PKCS11
