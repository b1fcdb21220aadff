#pragma once

#include <Qor/Export.h>

#include <cstdint>
#include <string>

namespace Qor::KMS::Web {

// How a client reaches its service through a proxy: an explicit host with optional basic
// credentials, or the operating system's proxy settings.
class KEYHUB_API ConfiguracaoProxy {
public:
    ConfiguracaoProxy() = default;
    explicit ConfiguracaoProxy(bool usarProxySO);
    ~ConfiguracaoProxy();

    std::string host;
    std::uint16_t porta = 0;
    std::string login; // empty: no proxy authentication
    std::string senha;
    bool usarProxySO = false;
};

} // namespace Qor::KMS::Web
