#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/KeyContainer.h>

#include <cstdint>
#include <memory>

namespace Qor::X509 {

// The private key of a certificate as the key provider handed it out: the provider handle, the
// key kind (exchange or signature) and whether the caller must release the handle. Held by
// std::shared_ptr.
class KEYHUB_API ProviderWrapper {
public:
    ProviderWrapper(std::shared_ptr<Qor::Platform::KeyContainer> handle, std::uint32_t keySpec, bool callerFreeProv);
    ~ProviderWrapper();
    ProviderWrapper(const ProviderWrapper&) = delete;
    ProviderWrapper& operator=(const ProviderWrapper&) = delete;

    const std::shared_ptr<Qor::Platform::KeyContainer>& getHandle() const noexcept { return handle; }
    std::uint32_t getKeySpec() const noexcept { return keySpec; }
    bool isCallerFreeProv() const noexcept { return callerFreeProv; }
    // The key itself (for a TLS client certificate, say).
    std::shared_ptr<const Qor::Platform::PrivateKey> getKey() const;

private:
    std::shared_ptr<Qor::Platform::KeyContainer> handle;
    std::uint32_t keySpec;
    bool callerFreeProv;
};

} // namespace Qor::X509
