#pragma once

#include <Qor/Export.h>
#include <Qor/X509/StorePkcs12.h>

#include <memory>
#include <string>
#include <vector>

namespace Qor::X509 {

// Turns key material into a PKCS#12 store.
class KEYHUB_API StoreFactory {
public:
    // Imports PKCS#12 bytes. keysPersisted non-zero places the keys in key containers of the
    // user; 0 keeps them in memory with the certificates. An empty password is no password.
    // Raises "file.dataNull" for no bytes, "store.pkcs12.open.invalidPassword" for a wrong
    // password, "store.pkcs12.open.internalError" when the platform's cryptography failed and
    // "store.pkcs12.open" for anything else (such as bytes that are not PKCS#12).
    static std::shared_ptr<StorePkcs12> fromPkcs12(const std::unique_ptr<std::vector<unsigned char>>& pkcs12,
                                                   const std::string& password, const int& keysPersisted);

    // Converts a PEM certificate and its PEM private key (with the CA certificate text for the
    // CA list) into PKCS#12 and imports that with the same password.
    static std::shared_ptr<StorePkcs12> fromPem(const std::string& certificatePem, const std::string& privateKeyPem,
                                                const std::string& password, const std::string& caCertificatePem,
                                                const int& keysPersisted);

    StoreFactory() = delete;
};

} // namespace Qor::X509
