#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/KeyContainer.h>
#include <Qor/X509/Certificate.h>
#include <Qor/X509/ProviderWrapper.h>
#include <Qor/X509/UtilCryptHCryptProv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Qor::X509 {

// The library's helpers around the platform's certificate properties and key containers, and
// the conversion of PEM material into PKCS#12.
class KEYHUB_API UtilCrypt {
public:
    // How cryptAcquireContext addresses a key container.
    enum AcquireFlags : std::uint32_t {
        ACQUIRE_DEFAULT = 0,
        ACQUIRE_VERIFY_CONTEXT = 0x1, // no container: a handle without a key
        ACQUIRE_NEW_KEYSET = 0x2,
        ACQUIRE_DELETE_KEYSET = 0x4,  // delete the container; no handle results
        ACQUIRE_MACHINE_KEYSET = 0x8, // the machine's containers instead of the user's
    };

    // The certificate's private key: the key kept with it in memory, or its key container.
    // Raises "certificate.find.PrivateKey" when neither can be opened.
    static std::shared_ptr<ProviderWrapper> acquireCertificatePrivateKey(const CertContext& pcCertContext);

    // The certificate's key-provider information. Raises "crypt.cryptographicMessageGetParam"
    // when it has none.
    static std::shared_ptr<Qor::Platform::KeyProviderInfo>
    certGetCertificateContextProperty(const CertContext& pcCertContext);

    // Opens (or with ACQUIRE_DELETE_KEYSET deletes) a key container. A missing container on an
    // open falls back to a handle without a key. Raises "crypt.cryptographicServiceProviderAcquire"
    // when the container cannot be reached, and "crypt.cryptographicServiceProviderNull" when
    // no handle results (always after a deletion).
    static std::shared_ptr<UtilCryptHCryptProv> cryptAcquireContext(const std::string& container,
                                                                    std::uint32_t provType, std::uint32_t flags);

    // A PKCS#12 structure (DER) holding the certificate with its key under the friendly name
    // "p12Converted", and the first certificate of caCertificatePem as its CA list (none when
    // that text is empty). Failures are std::exception objects with English texts.
    static std::unique_ptr<std::vector<unsigned char>> pemToPkcs12(const std::string& certificatePem,
                                                                   const std::string& privateKeyPem,
                                                                   const std::string& password,
                                                                   const std::string& caCertificatePem);
};

} // namespace Qor::X509
