#pragma once

#include <Qor/Export.h>

#include <memory>
#include <optional>
#include <vector>

namespace Qor::Platform {

// Whose key protects a value: the current user's (only that user can read it back) or the
// machine's.
enum class ProtectionScope { CurrentUser, LocalMachine };

// Protects secrets at rest with a key that only the scope's owner can read. The optional
// entropy (the caller's purpose) must be given again, byte for byte, to unprotect; "no
// entropy" and "an empty entropy" are different. Blobs are a storage format: they outlive
// installations. Failures throw PlatformError: a blob that is damaged, foreign, of another
// scope or entropy fails with BadData.
class KEYHUB_API DataProtection {
public:
    // Authentication of the blob failed (the same number as EBADMSG).
    static constexpr int BadData = 74;

    using Bytes = std::vector<unsigned char>;

    virtual ~DataProtection();

    virtual Bytes protect(const Bytes& data, const std::optional<Bytes>& entropy, ProtectionScope scope) = 0;
    virtual Bytes unprotect(const Bytes& blob, const std::optional<Bytes>& entropy, ProtectionScope scope) = 0;

    // The process-wide service: AES-256-GCM under a per-user (or machine) master key file,
    // unless a test replaced it.
    static std::shared_ptr<DataProtection> system();
    // Replaces the process-wide service (tests); nullptr restores the real one.
    static void replace(std::shared_ptr<DataProtection> protection);
};

} // namespace Qor::Platform
