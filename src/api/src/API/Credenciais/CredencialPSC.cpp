/*
 * Builds a PSC credential with an empty value of its own, holding fresh copies of a PIN, as a
 * plain Credencial, and an OTP.
 */
#include <Qor/KMS/API/Credenciais/CredencialPSC.h>

namespace Qor::KMS::API::Credenciais {

CredencialPSC::CredencialPSC(const Credenciais::PIN& pin, const Credenciais::OTP& otp)
    : Credencial(std::string(), PSC),
      pin_(std::make_shared<Credencial>(pin.getValor(), pin.getTipo())),
      otp_(std::make_shared<Credenciais::OTP>(otp.getValor()))
{
}

CredencialPSC::~CredencialPSC() = default;

} // namespace Qor::KMS::API::Credenciais
