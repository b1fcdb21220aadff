/*
 * Builds a PIN-type credential whose hash comes from its CredencialComHash base.
 */
#include <Qor/KMS/API/Credenciais/PIN.h>

namespace Qor::KMS::API::Credenciais {

PIN::PIN(const std::string& valor) : CredencialComHash(valor, Credencial::PIN) {}

PIN::~PIN() = default;

} // namespace Qor::KMS::API::Credenciais
