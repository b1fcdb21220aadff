#pragma once

#include <Qor/KMS/PKCS11/Cryptoki.h>
#include <Qor/KMS/PKCS11/KmsPkcs11Object.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Qor::KMS::PKCS11 {

class KmsPkcs11Slot;

// One application session on a token: its object search and its signing operation, each
// active from its Init call to the call that ends it. Calls on one session are serialised
// here; a signature in progress blocks only its own session.
class KmsPkcs11Session {
public:
    explicit KmsPkcs11Session(KmsPkcs11Slot& slot);
    virtual ~KmsPkcs11Session();

    using Objetos = std::map<CK_OBJECT_HANDLE, KmsPkcs11Object>;

    // Starts a search over the slot's objects; a null map (they could not be built) finds
    // nothing.
    CK_RV selecionaObjetos(const Objetos* objetos, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV findObjects(CK_OBJECT_HANDLE* phObject, CK_ULONG ulMaxObjectCount,
                      CK_ULONG* pulObjectCount);
    CK_RV findObjectsFinal();
    CK_RV getSessionInfo(CK_SESSION_INFO* pInfo) const;
    bool assinaturaAtiva() const;
    CK_RV signInit(const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV sign(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
               CK_ULONG* pulSignatureLen);
    // The same signature with the data handed over in parts (OpenSC's tool signs this way).
    CK_RV signUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen);
    CK_RV signFinal(CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);

private:
    CK_RV assinaEEncerra(const std::vector<unsigned char>& dados, CK_BYTE* pSignature,
                         CK_ULONG* pulSignatureLen);
    void encerraAssinatura();
    CK_RV assina(const std::vector<unsigned char>& dados, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);
    CK_RV assinaRemoto(const std::vector<unsigned char>& dados);
    CK_RV traduzErroAssinatura(std::exception_ptr erro);

    mutable std::mutex mutex_;
    bool buscaAtiva_ = false;
    std::vector<CK_OBJECT_HANDLE> encontrados_;
    std::size_t cursor_ = 0;
    bool assinaturaAtiva_ = false;
    // The data came in parts: only C_SignFinal may end the operation.
    bool emPartes_ = false;
    CK_OBJECT_HANDLE chaveAssinatura_ = 0;
    std::vector<unsigned char> partes_;
    // A signature the caller's buffer could not hold, kept with the data it signs, so that
    // the call that brings a large enough buffer gets it without a second remote signature.
    std::vector<unsigned char> dadosPendentes_;
    std::vector<unsigned char> assinaturaPendente_;
    KmsPkcs11Slot& slot_;
};

} // namespace Qor::KMS::PKCS11
