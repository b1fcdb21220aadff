#include <Qor/KMS/Conf/WebLogCtx.h>

#include <Qor/Platform/NoDestructor.h>

namespace Qor::KMS::Conf {

WebLogCtx& WebLogCtx::getInstance(bool)
{
    // Never destroyed: a thread may still log while the process exits.
    static Platform::NoDestructor<WebLogCtx> instancia;
    return *instancia;
}

WebLogCtx::WebLogCtx() = default;
WebLogCtx::~WebLogCtx() = default;

} // namespace Qor::KMS::Conf
