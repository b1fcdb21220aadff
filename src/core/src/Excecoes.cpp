#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/KSP/Excecoes.h>
#include <Qor/KMS/Plugin/Excecoes.h>

#include <typeinfo>
#include <utility>

namespace Qor::KMS::Conf {
QOR_KMS_CONF_OPEN_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)
QOR_KMS_CONF_STRICT_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)
QOR_KMS_CONF_TEXT_EXCEPTIONS(QOR_EXCEPTION_DEFINE_TEXT_ROW)
} // namespace Qor::KMS::Conf

namespace Qor::KMS::KSP {
QOR_KMS_KSP_OPEN_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)
QOR_KMS_KSP_STRICT_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)
} // namespace Qor::KMS::KSP

namespace Qor::KMS::Plugin {
QOR_KMS_PLUGIN_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)
} // namespace Qor::KMS::Plugin
