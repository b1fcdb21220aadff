#pragma once

#include <Qor/KMS/API/Credenciais/Credencial.h>

namespace Qor::KMS::API::Credenciais {

// A pre-authorisation token standing in for any other credential; the token is the value.
class KEYHUB_API TokenAssinatura : public Credencial {
public:
    TokenAssinatura(const std::string& token, const std::string& uuid,
                    const std::string& aplicacao);
    ~TokenAssinatura() override;

    const std::string& getUuid() const noexcept { return uuid_; }
    const std::string& getAplicacao() const noexcept { return aplicacao_; }
    // The program the token holds for, as the token cache records it.
    void setAplicacao(const std::string& aplicacao) { aplicacao_ = aplicacao; }

private:
    std::string uuid_;
    std::string aplicacao_;
};

} // namespace Qor::KMS::API::Credenciais
