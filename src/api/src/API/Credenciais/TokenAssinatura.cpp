/*
 * Builds a TOKEN_ASSINATURA credential whose value is the token itself, storing the given uuid and
 * application beside it.
 */
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>

namespace Qor::KMS::API::Credenciais {

TokenAssinatura::TokenAssinatura(const std::string& token, const std::string& uuid,
                                 const std::string& aplicacao)
    : Credencial(token, TOKEN_ASSINATURA), uuid_(uuid), aplicacao_(aplicacao)
{
}

TokenAssinatura::~TokenAssinatura() = default;

} // namespace Qor::KMS::API::Credenciais
