#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/ProviderWrapper.h>
#include <Qor/Platform/CertificateContext.h>

#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::KSP {

// One certificate of a store, with what binds it to a private key: the key-provider
// information and, acquired on demand, the provider and key handles. Not safe to share
// between threads (the fields are filled lazily).
class KEYHUB_API Certificate {
public:
    using CertContext = std::shared_ptr<const Platform::CertificateContext>;

    // Takes a reference of the context; an empty one throws ExcecaoKSP "Contexto de
    // certificado inválido".
    explicit Certificate(const CertContext& context);
    virtual ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    const CertContext& getPcCertContext() const noexcept { return pcCertContext; }
    std::vector<unsigned char> derEnconded() const;

    // Empty when the certificate has no key-provider information (logged on every call).
    const std::string& getContainerName();
    const std::string& getProviderName();

    std::string getSubjectName() const;
    std::string getIssuerName() const;
    // End of validity in local time, "dd/mm/yyyy hh:mm".
    std::string getFormatedStringNotAfter() const;

    // Acquired once; Qor::ExcecaoSistema when the private key cannot be reached.
    const std::shared_ptr<ProviderWrapper>& getKeyProvider();
    // Acquired once; ExcecaoKSP when the provider holds no key.
    const std::shared_ptr<HCryptKeyWrapper>& getKeyPair();
    // Whether the key may be exported; false (logged) when its permissions cannot be read.
    bool isPrivateKeyExportable();

private:
    void loadContainerInfo();
    static const CertContext& isPcCertContextValid(const CertContext& context);

    // Declared so that the key goes before the provider, and both before the context.
    CertContext pcCertContext;
    std::string providerName;
    std::string containerName;
    std::shared_ptr<ProviderWrapper> keyProvider;
    std::shared_ptr<HCryptKeyWrapper> keyPair;
};

} // namespace Qor::KMS::KSP
