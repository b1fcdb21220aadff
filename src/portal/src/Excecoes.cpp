/*
 * Defines the exception classes by expanding both header tables again.
 */
#include <Qor/Portal/Excecoes.h>

#include <typeinfo>

namespace Qor::Portal {
QOR_PORTAL_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)
QOR_PORTAL_SLOW_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)
} // namespace Qor::Portal
