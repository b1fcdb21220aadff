#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/CertificateStore.h>
#include <Qor/Platform/KeyContainer.h>
#include <Qor/Platform/PlatformError.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Qor::Platform {

struct KEYHUB_API Pkcs12ImportOptions {
    // Place each private key in a new key container of the scope (the certificate then names
    // the container in its key-provider information); otherwise keep it in memory with the
    // certificate only.
    bool persistKeys = false;
    KeyScope scope = KeyScope::User;
    // Whether the imported keys may be exported again.
    bool exportable = true;
};

// Why an import failed, in the categories the callers tell apart.
class KEYHUB_API Pkcs12ImportError : public PlatformError {
public:
    enum class Kind {
        WrongPassword,    // the integrity check or the decryption refused the password
        BadData,          // not a PKCS#12 file, or a damaged one
        InternalError,    // the cryptographic library or the key containers failed
        InvalidParameter, // options that contradict each other (keys in memory, machine scope)
    };

    Pkcs12ImportError(Kind kind, int code, const std::string& text);
    ~Pkcs12ImportError() override;

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Imports PKCS#12 (PFX) bytes into a new memory store: every certificate with its friendly
// name, and each private key bound to the certificates it belongs to. Files written by older
// tools (RC2-40, 3DES) open too. No password (or an empty one) tries both an absent and an
// empty password, as PKCS#12 files are written either way. Containers created by a failed
// import are removed again.
class KEYHUB_API Pkcs12Importer {
public:
    static std::shared_ptr<CertificateStore> import(const std::vector<unsigned char>& pfx,
                                                    const std::optional<std::string>& password,
                                                    const Pkcs12ImportOptions& options);
};

} // namespace Qor::Platform
