/*
 * Defines the TLS parameters' destructor out of line, as the default.
 */
#include <Qor/KMS/Web/ParametrosSSL.h>

namespace Qor::KMS::Web {

ParametrosSSL::~ParametrosSSL() = default;

} // namespace Qor::KMS::Web
