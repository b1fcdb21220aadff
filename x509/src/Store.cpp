#include <Qor/X509/QorException.h>
#include <Qor/X509/Store.h>
#include <Qor/X509/UtilCrypt.h>

namespace Qor::X509 {

Store::Store(const HCertStore& store) : hCertStore(isHCertStoreValid(store))
{
    certificates.reserve(30);
    certificadosCadeia.reserve(25);
}

Store::~Store()
{
    certificadosCadeia.clear();
    certificates.clear();
    // Certificates handed out keep their own contexts; the store itself goes with its last user.
    hCertStore.reset();
}

const Store::HCertStore& Store::isHCertStoreValid(const HCertStore& store)
{
    if (!store)
        QOR_X509_THROW("Qor::X509::Store::isHCertStoreValid", Mensagens::STORE_NULL);
    return store;
}

void Store::removeKeyContainer(const std::shared_ptr<Certificate>& certificate)
{
    if (!certificate)
        QOR_X509_THROW("Qor::X509::Store::removeKeyContainer", Mensagens::CERTIFICATE_NULL);
    try {
        if (!certificate->hasAssociatedPrivateKey())
            return;
        const auto info = UtilCrypt::certGetCertificateContextProperty(certificate->getPcCertContext());
        // Without a name the deletion would address no container we made; never risk the user's.
        if (info->containerName.empty())
            return;
        // The container is deleted where the import placed it (the user's or the machine's).
        std::uint32_t flags = UtilCrypt::ACQUIRE_DELETE_KEYSET;
        if (info->scope == Qor::Platform::KeyScope::Machine)
            flags |= UtilCrypt::ACQUIRE_MACHINE_KEYSET;
        UtilCrypt::cryptAcquireContext(info->containerName, info->providerType, flags);
    } catch (const QorException&) {
        // The deletion leaves no handle behind, which reports as a failure: nothing to tell.
    }
}

} // namespace Qor::X509
