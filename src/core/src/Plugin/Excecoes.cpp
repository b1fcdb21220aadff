/*
 * Defines the plugin's exceptions by applying one definition macro to their shared list.
 */
#include <Qor/KMS/Plugin/Excecoes.h>

#include <typeinfo>
#include <utility>

namespace Qor::KMS::Plugin {
QOR_KMS_PLUGIN_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)
} // namespace Qor::KMS::Plugin
