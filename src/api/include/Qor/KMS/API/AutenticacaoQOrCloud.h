#pragma once

#include <Qor/Export.h>

#include <cstdint>
#include <string>

namespace Qor::KMS::API {

// An account's portal tokens. Both tokens are secrets, wiped when the object goes.
class KEYHUB_API AutenticacaoQOrCloud {
public:
    // Expires expiresIn seconds from now.
    AutenticacaoQOrCloud(const std::string& accessToken, const std::string& refreshToken,
                         std::int64_t expiresIn);
    // Only a refresh token: counts as expired, to be renewed through the portal before use.
    explicit AutenticacaoQOrCloud(const std::string& refreshToken);
    AutenticacaoQOrCloud(const AutenticacaoQOrCloud& other) = default;
    AutenticacaoQOrCloud(AutenticacaoQOrCloud&& other) noexcept;
    AutenticacaoQOrCloud& operator=(const AutenticacaoQOrCloud& other);
    AutenticacaoQOrCloud& operator=(AutenticacaoQOrCloud&& other) noexcept;
    ~AutenticacaoQOrCloud();

    // True without an expiry, or once fewer than 15 seconds of the token's life remain.
    bool expirado() const;

    const std::string& getAccessToken() const noexcept { return accessToken_; }
    const std::string& getRefreshToken() const noexcept { return refreshToken_; }
    // Seconds since the epoch; 0 when no lifetime was given.
    std::int64_t getExpiracao() const noexcept { return expiracao_; }

private:
    std::string accessToken_;
    std::string refreshToken_;
    std::int64_t expiracao_ = 0;
};

} // namespace Qor::KMS::API
