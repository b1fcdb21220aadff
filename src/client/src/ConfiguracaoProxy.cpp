/*
 * Keeps the proxy flag given at construction; destruction needs nothing special.
 */
#include <Qor/KMS/Web/ConfiguracaoProxy.h>

namespace Qor::KMS::Web {

ConfiguracaoProxy::ConfiguracaoProxy(bool usarProxySO) : usarProxySO(usarProxySO) {}

ConfiguracaoProxy::~ConfiguracaoProxy() = default;

} // namespace Qor::KMS::Web
