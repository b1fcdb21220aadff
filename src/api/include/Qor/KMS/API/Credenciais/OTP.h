#pragma once

#include <Qor/KMS/API/Credenciais/Credencial.h>

namespace Qor::KMS::API::Credenciais {

// A one-time password from the phone application.
class KEYHUB_API OTP : public Credencial {
public:
    explicit OTP(const std::string& valor);
    ~OTP() override;
};

} // namespace Qor::KMS::API::Credenciais
