/*
 * Defines the KSP exception classes by applying one row macro to both lists.
 */
#include <Qor/KMS/KSP/Excecoes.h>

#include <typeinfo>
#include <utility>

namespace Qor::KMS::KSP {
QOR_KMS_KSP_OPEN_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)
QOR_KMS_KSP_STRICT_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)
} // namespace Qor::KMS::KSP
