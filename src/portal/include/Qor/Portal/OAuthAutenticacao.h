#pragma once

#include <cstdint>
#include <string>

namespace Qor::Portal {

// The answer of the portal's token endpoint.
struct OAuthAutenticacao {
    std::string accessToken;
    std::string refreshToken;
    std::int32_t expiresIn = 0; // seconds
};

} // namespace Qor::Portal
