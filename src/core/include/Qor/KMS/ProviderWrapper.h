#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/CertificateContext.h>
#include <Qor/Platform/KeyContainer.h>

#include <cstdint>
#include <memory>

namespace Qor::KMS {

// The provider handle of a certificate's private key: the open key container, the key kind
// (exchange or signature) and whether this holder must release the handle. Made only by
// acquireCertificatePrivateKey.
class KEYHUB_API ProviderWrapper {
public:
    ProviderWrapper(std::shared_ptr<Platform::KeyContainer> hCryptProv, std::uint32_t keySpec,
                    std::uint32_t callerFreeProv);
    ~ProviderWrapper();
    ProviderWrapper(const ProviderWrapper&) = delete;
    ProviderWrapper& operator=(const ProviderWrapper&) = delete;

    std::shared_ptr<Platform::KeyContainer> hCryptProv;
    std::uint32_t keySpec;
    std::uint32_t callerFreeProv;
};

// The key handle inside a provider: the container whose key it is. Made only by getUserKey.
class KEYHUB_API HCryptKeyWrapper {
public:
    explicit HCryptKeyWrapper(std::shared_ptr<Platform::KeyContainer> hCryptKey);
    ~HCryptKeyWrapper();
    HCryptKeyWrapper(const HCryptKeyWrapper&) = delete;
    HCryptKeyWrapper& operator=(const HCryptKeyWrapper&) = delete;

    std::shared_ptr<Platform::KeyContainer> hCryptKey;
};

} // namespace Qor::KMS

// Throws Qor::ExcecaoSistema when the certificate's private key cannot be reached; never asks
// the user anything.
KEYHUB_API std::shared_ptr<Qor::KMS::ProviderWrapper>
acquireCertificatePrivateKey(const std::shared_ptr<const Qor::Platform::CertificateContext>& context);
// Throws ExcecaoKSP for an empty provider or one that holds no key.
KEYHUB_API std::shared_ptr<Qor::KMS::HCryptKeyWrapper>
getUserKey(const std::shared_ptr<Qor::KMS::ProviderWrapper>& provider);
