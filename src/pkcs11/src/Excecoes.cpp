/*
 * Expands the PKCS#11 exception table into the definitions behind its header.
 */
#include <Qor/KMS/PKCS11/Excecoes.h>

#include <typeinfo>

namespace Qor::KMS::PKCS11 {

QOR_KMS_PKCS11_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)

} // namespace Qor::KMS::PKCS11
