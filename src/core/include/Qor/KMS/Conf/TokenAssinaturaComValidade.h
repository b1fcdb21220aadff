#pragma once

#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>

#include <cstdint>
#include <memory>

namespace Qor::KMS::Conf {

// A pre-authorisation token with its expiry. Copies share the token object.
struct TokenAssinaturaComValidade {
    std::shared_ptr<API::Credenciais::TokenAssinatura> token; // empty when there is none
    std::int64_t validade = 0; // seconds since the epoch (UTC); 0 without a token
};

} // namespace Qor::KMS::Conf
