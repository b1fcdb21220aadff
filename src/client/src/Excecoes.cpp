/*
 * Defines the web client's exceptions by expanding one macro list.
 */
#include <Qor/KMS/Web/Excecoes.h>

#include <typeinfo>

namespace Qor::KMS::Web {
QOR_KMS_WEB_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)
} // namespace Qor::KMS::Web
