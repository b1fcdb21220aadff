/*
 * Gives the class its destructor out of line, with default behaviour.
 */
#include <Qor/KMS/API/ConfiguracaoServicoKmsAbstract.h>

namespace Qor::KMS::API {

ConfiguracaoServicoKmsAbstract::~ConfiguracaoServicoKmsAbstract() = default;

} // namespace Qor::KMS::API
