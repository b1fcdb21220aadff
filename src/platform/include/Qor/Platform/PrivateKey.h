#pragma once

#include <Qor/Export.h>

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Qor::Platform {

// A private key held in memory (the key of a key container, or the key that a PKCS#12 import
// keeps with a certificate without persisting it). Immutable; shared by std::shared_ptr.
class KEYHUB_API PrivateKey {
public:
    // Takes over one reference of the key.
    explicit PrivateKey(EVP_PKEY* key);
    ~PrivateKey();
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;

    // Reads a PEM private key (PKCS#8, encrypted PKCS#8 or a traditional form), with the
    // password when it is encrypted. Throws PlatformError (EINVAL) when it cannot be read.
    static std::shared_ptr<PrivateKey> fromPem(const std::string& pem,
                                               const std::optional<std::string>& password = std::nullopt);
    // Reads an unencrypted PKCS#8 DER private key. Throws PlatformError (EINVAL).
    static std::shared_ptr<PrivateKey> fromPkcs8Der(const std::vector<unsigned char>& der);

    // The key, owned by this object: valid while it lives.
    EVP_PKEY* get() const noexcept { return key_; }

    // Unencrypted PKCS#8 encodings of the key. Treat the result as a secret.
    std::vector<unsigned char> toPkcs8Der() const;
    std::string toPem() const;

    // Whether this key is the private half of the certificate's public key (DER certificate).
    bool matchesCertificate(const std::vector<unsigned char>& certificateDer) const;

private:
    EVP_PKEY* key_;
};

} // namespace Qor::Platform
