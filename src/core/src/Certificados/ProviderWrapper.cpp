/*
 * Finds the private key container behind a certificate and hands it on in shared wrappers.
 * acquireCertificatePrivateKey turns a certificate context into a ProviderWrapper, and getUserKey
 * turns that into an HCryptKeyWrapper over the same container. Both log a failed lookup and throw,
 * so neither returns a null pointer.
 */
#include <Qor/Excecoes.h>
#include <Qor/KMS/KSP/Excecoes.h>
#include <Qor/KMS/ProviderWrapper.h>
#include <Qor/Platform/CertificateStore.h>
#include <Qor/Platform/PlatformError.h>

#include <Poco/Logger.h>

namespace Qor::KMS {

ProviderWrapper::ProviderWrapper(std::shared_ptr<Platform::KeyContainer> hCryptProv, std::uint32_t keySpec,
                                 std::uint32_t callerFreeProv)
    : hCryptProv(std::move(hCryptProv)), keySpec(keySpec), callerFreeProv(callerFreeProv)
{
}

ProviderWrapper::~ProviderWrapper()
{
    // A handle the caller does not own belongs to the certificate, which keeps its own reference.
    if (callerFreeProv != 0)
        hCryptProv.reset();
}

HCryptKeyWrapper::HCryptKeyWrapper(std::shared_ptr<Platform::KeyContainer> hCryptKey) : hCryptKey(std::move(hCryptKey))
{
}

HCryptKeyWrapper::~HCryptKeyWrapper()
{
    hCryptKey.reset();
}

} // namespace Qor::KMS

std::shared_ptr<Qor::KMS::ProviderWrapper>
acquireCertificatePrivateKey(const std::shared_ptr<const Qor::Platform::CertificateContext>& context)
{
    using Qor::Platform::KeyContainer;
    // Logged as it stands when the context is null, since no lookup runs then; a PlatformError
    // puts its own code here.
    int error = Qor::Platform::CertificateStore::NotFound;
    if (context) {
        try {
            auto handle = KeyContainer::forCertificate(*context);
            // A container that is not persistent gets the exchange key spec and flag 0, without
            // reading the certificate's keyProvider property.
            if (!handle->isPersistent())
                return std::make_shared<Qor::KMS::ProviderWrapper>(handle, KeyContainer::KEY_SPEC_EXCHANGE, 0);
            return std::make_shared<Qor::KMS::ProviderWrapper>(handle, context->properties().keyProvider->keySpec, 1);
        } catch (const Qor::Platform::PlatformError& e) {
            // Other exception types are not caught here and reach the caller unchanged.
            error = e.code();
        }
    }
    poco_error(Poco::Logger::get("acquireCertificatePrivateKey"),
               "CryptAcquireCertificatePrivateKey " + std::to_string(error));
    throw Qor::ExcecaoSistema(0);
}

std::shared_ptr<Qor::KMS::HCryptKeyWrapper> getUserKey(const std::shared_ptr<Qor::KMS::ProviderWrapper>& provider)
{
    Poco::Logger& log = Poco::Logger::get("getUserKey");
    if (!provider) {
        poco_error(log, "getUserKey() provider is NULL");
        throw Qor::KMS::KSP::ExcecaoKSP(0);
    }
    // The container is tested first, so privateKey() is not called through an empty pointer.
    if (!provider->hCryptProv || !provider->hCryptProv->privateKey()) {
        poco_error(log, "getUserKey() CryptGetUserKey " + std::to_string(Qor::Platform::CertificateStore::NotFound));
        throw Qor::KMS::KSP::ExcecaoKSP(0);
    }
    // The key wrapper shares ownership of the container, which therefore outlives the provider
    // wrapper if need be.
    return std::make_shared<Qor::KMS::HCryptKeyWrapper>(provider->hCryptProv);
}
