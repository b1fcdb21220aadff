/*
 * Holds a shared provider handle that is never null after construction: the check runs in the
 * initializer, so a null handle throws before an object exists.
 */
#include <Qor/X509/QorException.h>
#include <Qor/X509/UtilCryptHCryptProv.h>

namespace Qor::X509 {

UtilCryptHCryptProv::UtilCryptHCryptProv(const HCryptProv& hCryptProv) : hCryptProv(isHCryptProvValid(hCryptProv))
{
}

UtilCryptHCryptProv::~UtilCryptHCryptProv()
{
    hCryptProv.reset();
}

const UtilCryptHCryptProv::HCryptProv& UtilCryptHCryptProv::isHCryptProvValid(const HCryptProv& hCryptProv)
{
    if (!hCryptProv)
        QOR_X509_THROW("Qor::X509::UtilCryptHCryptProv::isHCryptProvValid",
                       Mensagens::CRYPT_CRYPTOGRAPHIC_SERVICE_PROVIDER_NULL);
    return hCryptProv;
}

} // namespace Qor::X509
