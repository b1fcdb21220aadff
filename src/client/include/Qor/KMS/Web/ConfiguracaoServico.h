#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/Web/ConfiguracaoProxy.h>
#include <Qor/KMS/Web/ParametrosSSL.h>

#include <cstdint>
#include <string>

namespace Qor::KMS::Web {

// The value record every HTTPS client is built from. Clients keep a private copy, so later
// changes to the settings need a new client.
class KEYHUB_API ConfiguracaoServico {
public:
    ConfiguracaoServico(const std::string& url, const ParametrosSSL& parametrosSSL,
                        const ConfiguracaoProxy& proxy, std::int32_t timeout);
    ConfiguracaoServico(const ConfiguracaoServico&) = default;
    ConfiguracaoServico& operator=(const ConfiguracaoServico&) = default;
    virtual ~ConfiguracaoServico();

    virtual const std::string& getUrl() const;

    std::string url;
    ParametrosSSL parametrosSSL;
    ConfiguracaoProxy proxy;
    std::int32_t timeout = 0; // seconds, for one request
};

} // namespace Qor::KMS::Web
