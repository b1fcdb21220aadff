/*
 * Returns the stored address as it was given, adding nothing to it.
 */
#include <Qor/KMS/API/ConfiguracaoServicoKmsV1.h>

namespace Qor::KMS::API {

ConfiguracaoServicoKmsV1::~ConfiguracaoServicoKmsV1() = default;

std::string ConfiguracaoServicoKmsV1::getUrl() const
{
    return urlArmazenada();
}

} // namespace Qor::KMS::API
