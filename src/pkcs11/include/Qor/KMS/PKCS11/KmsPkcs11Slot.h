#pragma once

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/PKCS11/Cryptoki.h>
#include <Qor/KMS/PKCS11/KmsPkcs11Object.h>
#include <Qor/KMS/PKCS11/KmsPkcs11Session.h>
#include <Qor/KMS/PKCS11/Nucleo.h>

#include <memory>
#include <mutex>
#include <string>

namespace Qor::KMS::PKCS11 {

// One slot and its token: one remote key with a certificate. The slot keeps the key's
// compartment alive as well, since the key only refers to it.
class KmsPkcs11Slot {
public:
    static constexpr std::size_t maxSessoes = 10;

    // Throws Qor::ExcecaoSistema for an empty key. The label is the token's label, already
    // made unique among the module's slots.
    KmsPkcs11Slot(CK_SLOT_ID id, std::shared_ptr<API::Chave> chave,
                  std::shared_ptr<API::Compartimento> compartimento, std::string label,
                  std::shared_ptr<Nucleo> nucleo);
    virtual ~KmsPkcs11Slot();

    CK_SLOT_ID getId() const noexcept { return id_; }
    const API::Chave& getChave() const noexcept { return *chave_; }
    API::Compartimento& getCompartimento() const noexcept { return *compartimento_; }
    Nucleo& getNucleo() const noexcept { return *nucleo_; }

    // Opens a session on the token, or answers why it cannot; the module files it under its
    // handle and hands it back on every call.
    CK_RV openSession(CK_FLAGS flags, std::shared_ptr<KmsPkcs11Session>& sessao);
    // One of the token's sessions has ended.
    void closeSession();
    CK_RV login(const KmsPkcs11Session& sessao, CK_USER_TYPE userType);
    CK_RV logout();
    CK_RV getAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV findObjectsInit(KmsPkcs11Session& sessao, const CK_ATTRIBUTE* pTemplate,
                          CK_ULONG ulCount);

    // The session's own work, reached through the slot by name.
    static CK_RV getSessionInfo(const KmsPkcs11Session& sessao, CK_SESSION_INFO* pInfo)
    {
        return sessao.getSessionInfo(pInfo);
    }
    static CK_RV findObjects(KmsPkcs11Session& sessao, CK_OBJECT_HANDLE* phObject,
                             CK_ULONG ulMaxObjectCount, CK_ULONG* pulObjectCount)
    {
        return sessao.findObjects(phObject, ulMaxObjectCount, pulObjectCount);
    }
    static CK_RV findObjectsFinal(KmsPkcs11Session& sessao) { return sessao.findObjectsFinal(); }
    static CK_RV signInit(KmsPkcs11Session& sessao, const CK_MECHANISM* pMechanism,
                          CK_OBJECT_HANDLE hKey)
    {
        return sessao.signInit(pMechanism, hKey);
    }
    static CK_RV sign(KmsPkcs11Session& sessao, const CK_BYTE* pData, CK_ULONG ulDataLen,
                      CK_BYTE* pSignature, CK_ULONG* pulSignatureLen)
    {
        return sessao.sign(pData, ulDataLen, pSignature, pulSignatureLen);
    }
    static CK_RV signFinal(KmsPkcs11Session& sessao, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen)
    {
        return sessao.signFinal(pSignature, pulSignatureLen);
    }

    CK_RV getSlotInfo(CK_SLOT_INFO* pInfo) const;
    CK_RV getTokenInfo(CK_TOKEN_INFO* pInfo) const;
    static CK_RV getMechanismList(CK_MECHANISM_TYPE* pMechanismList, CK_ULONG* pulCount);
    static CK_RV getMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo);

    // Rebuilds the token objects from the key.
    void atualizaChaves();
    // The objects of the last rebuild; null before the first.
    std::shared_ptr<const KmsPkcs11Session::Objetos> objetos() const;
    // A copy of the object under a handle; throws ExcecaoParametroInvalido for an unknown one.
    KmsPkcs11Object objeto(CK_OBJECT_HANDLE hObject) const;

private:
    CK_SLOT_ID id_;
    std::shared_ptr<API::Chave> chave_;
    std::shared_ptr<API::Compartimento> compartimento_;
    std::string label_;
    std::shared_ptr<Nucleo> nucleo_;

    mutable std::mutex mutex_;
    // How many of the module's open sessions are on this token: the count bounds them and ends
    // the login with the last one.
    std::size_t sessoes_ = 0;
    bool usuarioLogado_ = false;
    std::shared_ptr<const KmsPkcs11Session::Objetos> objetos_;
    // The certificate object the objects were built from: a rebuild from the same one yields the
    // same objects, so the map stands.
    std::shared_ptr<const API::Certificado> certificadoDosObjetos_;
};

} // namespace Qor::KMS::PKCS11
