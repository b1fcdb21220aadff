#include <Qor/X509/ProviderWrapper.h>

namespace Qor::X509 {

ProviderWrapper::ProviderWrapper(std::shared_ptr<Qor::Platform::KeyContainer> handle, std::uint32_t keySpec,
                                 bool callerFreeProv)
    : handle(std::move(handle)), keySpec(keySpec), callerFreeProv(callerFreeProv)
{
}

ProviderWrapper::~ProviderWrapper()
{
    // A handle the caller does not own belongs to the certificate, which keeps its own reference.
    if (callerFreeProv)
        handle.reset();
}

std::shared_ptr<const Qor::Platform::PrivateKey> ProviderWrapper::getKey() const
{
    return handle ? handle->privateKey() : nullptr;
}

} // namespace Qor::X509
