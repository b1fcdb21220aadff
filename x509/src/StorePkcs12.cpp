/*
 * Wraps the certificates of a PKCS#12 store, listing them on first use, and deletes their key
 * containers on destruction when the flag is 1.
 */
#include <Qor/X509/CertificateIcpBrasil.h>
#include <Qor/X509/StorePkcs12.h>

namespace Qor::X509 {

StorePkcs12::StorePkcs12(const HCertStore& store, int keysPersisted) : Store(store), keysPersisted(keysPersisted) {}

StorePkcs12::~StorePkcs12()
{
    if (keysPersisted != 1)
        return;
    // An exception leaving a destructor would end the program. The base class releases hCertStore
    // only after this body, so the certificates can still be listed here.
    try {
        for (std::size_t i = 0; i < getCertificates().size(); ++i) {
            std::shared_ptr<Certificate> certificate = getCertificates()[i];
            if (certificate->hasAssociatedPrivateKey())
                removeKeyContainer(certificate);
        }
    } catch (...) {
        // A store that cannot be read any more has no containers left to find.
    }
}

std::vector<std::shared_ptr<Certificate>>& StorePkcs12::getCertificates()
{
    // An empty list counts as not yet read, so a store without certificates is enumerated on each
    // call.
    if (certificates.empty())
        enumerateCertificates();
    return certificates;
}

void StorePkcs12::enumerateCertificates()
{
    certificates.clear();
    for (const auto& context : hCertStore->certificates())
        certificates.push_back(std::make_shared<CertificateIcpBrasil>(context));
}

} // namespace Qor::X509
