#pragma once

#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/Credenciais/OTP.h>
#include <Qor/KMS/API/Credenciais/PIN.h>

#include <memory>

namespace Qor::KMS::API::Credenciais {

// The PIN and the OTP that a PSC compartment asks for together; its own value is empty.
// Inside the credential classes PIN and OTP name the kinds; the classes are qualified.
class KEYHUB_API CredencialPSC : public Credencial {
public:
    CredencialPSC(const Credenciais::PIN& pin, const Credenciais::OTP& otp);
    ~CredencialPSC() override;

    // A plain credential with the PIN's value and kind (the PIN's hash is not carried).
    const std::shared_ptr<Credencial>& getPin() const noexcept { return pin_; }
    const std::shared_ptr<Credenciais::OTP>& getOtp() const noexcept { return otp_; }

private:
    std::shared_ptr<Credencial> pin_;
    std::shared_ptr<Credenciais::OTP> otp_;
};

} // namespace Qor::KMS::API::Credenciais
