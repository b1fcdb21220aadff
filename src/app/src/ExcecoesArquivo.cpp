#include <Qor/ExcecoesArquivo.h>

#include <typeinfo>

namespace Qor {
QOR_APP_FILE_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)
} // namespace Qor
