#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/CertificateStore.h>
#include <Qor/Platform/PlatformError.h>

#include <string>
#include <vector>

namespace Qor::Platform {

struct KEYHUB_API Pkcs12ExportOptions {
    // Write each certificate's private key beside it.
    bool exportPrivateKeys = true;
    // Fail when a key may not be exported, instead of leaving it out.
    bool reportNotExportable = true;
    // Fail when a certificate has no private key here, instead of writing it alone.
    bool reportNoPrivateKey = true;
};

// Why an export failed, in the categories the callers tell apart.
class KEYHUB_API Pkcs12ExportError : public PlatformError {
public:
    enum class Kind {
        NotExportable, // a key was created without the right to leave its container
        NoPrivateKey,  // a certificate has no private key on this machine
        InternalError, // the cryptographic library failed
    };

    Pkcs12ExportError(Kind kind, int code, const std::string& text);
    ~Pkcs12ExportError() override;

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Writes the certificates of a store, with their private keys, as PKCS#12 (PFX) bytes under the
// password: keys and certificates encrypted with AES-256 (PBKDF2), an HMAC-SHA-256 integrity
// check, each key tied to its certificate by a local key identifier and the friendly names
// kept. The result is never empty: a failure throws instead.
class KEYHUB_API Pkcs12Exporter {
public:
    static std::vector<unsigned char> exportStore(const CertificateStore& store, const std::string& password,
                                                  const Pkcs12ExportOptions& options = {});
};

} // namespace Qor::Platform
