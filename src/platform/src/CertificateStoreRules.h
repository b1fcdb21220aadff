#pragma once

#include <Qor/Platform/CertificateStore.h>

#include <optional>
#include <string>
#include <vector>

// The rules both kinds of certificate store follow, kept in one place.
namespace Qor::Platform::CertificateStoreRules {

// A thumbprint in the stores' spelling (upper case), or nothing when it is not 40 hex digits.
std::optional<std::string> normaliseThumbprint(const std::string& thumbprint);

// What an add does.
struct AddDecision {
    bool write = false;                       // store the new certificate
    std::vector<std::string> replace;          // thumbprints of the copies it replaces
    std::shared_ptr<CertificateContext> keep;  // UseExisting: the store's copy to hand back
};

// Decides an add against the certificates the store holds now. Throws AlreadyExists.
AddDecision decideAdd(const std::vector<std::shared_ptr<CertificateContext>>& held,
                      const CertificateContext& added, CertificateStore::AddMode mode);

} // namespace Qor::Platform::CertificateStoreRules
