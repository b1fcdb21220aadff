#pragma once

#include <cstdint>
#include <string>

namespace Qor::Portal {

// The answer of the portal's token endpoint.
struct OAuthAutenticacao {
    std::string accessToken;
    std::string refreshToken;
    std::int32_t expiresIn = 0; // seconds
    // How long the refresh token lives, in seconds; 0 when the portal sets it no end, or gives
    // one this client cannot read or a negative one.
    std::int32_t refreshExpiresIn = 0;
};

} // namespace Qor::Portal
