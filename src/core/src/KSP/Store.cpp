/*
 * Wraps a platform certificate store and hands its entries out as shared Certificate objects. The
 * constructor refuses a null handle, so the other methods use it unchecked; add writes to the
 * platform store, while getCertificates serves a vector kept in the object.
 */
#include <Qor/KMS/KSP/Excecoes.h>
#include <Qor/KMS/KSP/Store.h>
#include <Qor/Platform/PlatformError.h>

namespace Qor::KMS::KSP {

Store::Store(const HCertStore& store) : hCertStore(isHCertStoreValid(store))
{
    certificates.reserve(30);
}

Store::~Store()
{
    // Certificates handed out keep their own contexts.
    certificates.clear();
    hCertStore.reset();
}

const Store::HCertStore& Store::isHCertStoreValid(const HCertStore& store)
{
    if (!store)
        throw ExcecaoKSP(0);
    return store;
}

void Store::add(const std::shared_ptr<Certificate>& certificate)
{
    if (!certificate)
        throw ExcecaoKSP(0);
    try {
        hCertStore->add(*certificate->getPcCertContext(), Platform::CertificateStore::AddMode::Newer);
    } catch (const Platform::PlatformError& e) {
        // A duplicate gets its own exception so that callers can tell it from other failures,
        // which all become ExcecaoKSP(0).
        if (e.code() == Platform::CertificateStore::AlreadyExists)
            throw ExcecaoKSPCertJaExiste("Certificado já existe no repositório.", "ksp.erro.certJaExiste", 0);
        throw ExcecaoKSP(0);
    }
}

std::vector<std::shared_ptr<Certificate>>& Store::getCertificates()
{
    // An empty vector counts as not loaded, so an empty store is read again on each call.
    if (certificates.empty())
        loadCertificates();
    return certificates;
}

void Store::loadCertificates()
{
    certificates.clear();
    for (auto& context : hCertStore->certificates())
        certificates.push_back(std::make_shared<Certificate>(context));
}

} // namespace Qor::KMS::KSP
