#pragma once

#include <Qor/KMS/API/Credenciais/Credencial.h>

namespace Qor::KMS::API::Credenciais {

// A credential that also carries the SHA-256 of its value (64 lowercase hexadecimal digits),
// wiped like the value.
class KEYHUB_API CredencialComHash : public Credencial {
public:
    CredencialComHash(const std::string& valor, const Tipo& tipo);
    CredencialComHash(const CredencialComHash& other) = default;
    CredencialComHash& operator=(const CredencialComHash& other);
    ~CredencialComHash() override;

    const std::string& getHash() const noexcept { return hash_; }

private:
    std::string hash_;
};

} // namespace Qor::KMS::API::Credenciais
