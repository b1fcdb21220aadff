#include <Qor/Excecoes.h>

namespace Qor {

QOR_BASE_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)

} // namespace Qor
