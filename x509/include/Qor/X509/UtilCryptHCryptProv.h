#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/KeyContainer.h>

#include <memory>

namespace Qor::X509 {

// Owns one key-provider handle; the last reference releases it.
class KEYHUB_API UtilCryptHCryptProv {
public:
    using HCryptProv = std::shared_ptr<Qor::Platform::KeyContainer>;

    // An empty handle raises "crypt.cryptographicServiceProviderNull".
    explicit UtilCryptHCryptProv(const HCryptProv& hCryptProv);
    ~UtilCryptHCryptProv();
    UtilCryptHCryptProv(const UtilCryptHCryptProv&) = delete;
    UtilCryptHCryptProv& operator=(const UtilCryptHCryptProv&) = delete;

    const HCryptProv& getHCryptProv() const noexcept { return hCryptProv; }

private:
    static const HCryptProv& isHCryptProvValid(const HCryptProv& hCryptProv);

    HCryptProv hCryptProv;
};

} // namespace Qor::X509
