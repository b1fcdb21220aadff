#pragma once

#include <Qor/Export.h>
#include <Qor/X509/Store.h>

#include <memory>
#include <vector>

namespace Qor::X509 {

// The store a PKCS#12 import gives. With the keys-persisted flag 1 the import placed the
// private keys in key containers, and this store deletes them again when it ends.
class KEYHUB_API StorePkcs12 : public Store {
public:
    StorePkcs12(const HCertStore& hCertStore, int keysPersisted);
    ~StorePkcs12() override;

    // The certificates, each a CertificateIcpBrasil, read on first use (and read again while
    // the store has none).
    std::vector<std::shared_ptr<Certificate>>& getCertificates();
    void enumerateCertificates();

    int getKeysPersisted() const noexcept { return keysPersisted; }

private:
    int keysPersisted;
};

} // namespace Qor::X509
