#pragma once

#include <Qor/Platform/DataProtection.h>

#include <string>

namespace Qor::Platform {

// Data protection with AES-256-GCM. Each scope has a 32-byte random master key in a 0600 file
// inside a 0700 folder: the user's in the user's config folder, the machine's under the
// machine root. The key is made on the first protect and never replaced; unprotect never makes
// one. Blob: version byte 1, a random 96-bit nonce, the ciphertext, the 16-byte tag. The
// version byte, the scope and the entropy (with whether there was one) are authenticated.
class AesGcmDataProtection : public DataProtection {
public:
    Bytes protect(const Bytes& data, const std::optional<Bytes>& entropy, ProtectionScope scope) override;
    Bytes unprotect(const Bytes& blob, const std::optional<Bytes>& entropy, ProtectionScope scope) override;

    // The key file of a scope.
    static std::string keyFile(ProtectionScope scope);
};

} // namespace Qor::Platform
