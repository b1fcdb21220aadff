/*
 * Gives a PIN its own type, so overloads can tell it from other hashed credentials.
 */
#pragma once

#include <Qor/KMS/API/Credenciais/CredencialComHash.h>

namespace Qor::KMS::API::Credenciais {

class KEYHUB_API PIN : public CredencialComHash {
public:
    explicit PIN(const std::string& valor);
    ~PIN() override;
};

} // namespace Qor::KMS::API::Credenciais
