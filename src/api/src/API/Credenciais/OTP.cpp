/*
 * Builds a credential that carries its value under the OTP type.
 */
#include <Qor/KMS/API/Credenciais/OTP.h>

namespace Qor::KMS::API::Credenciais {

OTP::OTP(const std::string& valor) : Credencial(valor, Credencial::OTP) {}

OTP::~OTP() = default;

} // namespace Qor::KMS::API::Credenciais
