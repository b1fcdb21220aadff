#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/CertificateStore.h>
#include <Qor/X509/Certificate.h>

#include <memory>
#include <vector>

namespace Qor::X509 {

// One open certificate store of the platform and the certificates read from it.
class KEYHUB_API Store {
public:
    using HCertStore = std::shared_ptr<Qor::Platform::CertificateStore>;

    // Raises "store.null" for no store.
    explicit Store(const HCertStore& hCertStore);
    virtual ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const HCertStore& getHCertStore() const noexcept { return hCertStore; }

    // Deletes the key container that holds the certificate's private key. Raises
    // "certificate.null" for no certificate; every other failure ends silently. A certificate
    // whose key-provider information names no container is left alone.
    static void removeKeyContainer(const std::shared_ptr<Certificate>& certificate);

protected:
    static const HCertStore& isHCertStoreValid(const HCertStore& hCertStore);

    HCertStore hCertStore;
    // In the store's enumeration order.
    std::vector<std::shared_ptr<Certificate>> certificates;
    // Certificates the library's chain building would collect; nothing in this system does.
    std::vector<std::shared_ptr<Certificate>> certificadosCadeia;
};

} // namespace Qor::X509
