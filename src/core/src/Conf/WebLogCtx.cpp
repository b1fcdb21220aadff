#include <Qor/KMS/Conf/WebLogCtx.h>

namespace Qor::KMS::Conf {

WebLogCtx& WebLogCtx::getInstance(bool)
{
    static WebLogCtx instancia;
    return instancia;
}

WebLogCtx::WebLogCtx() = default;
WebLogCtx::~WebLogCtx() = default;

} // namespace Qor::KMS::Conf
