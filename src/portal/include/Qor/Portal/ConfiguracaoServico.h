#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/Web/ConfiguracaoServico.h>

namespace Qor::Portal {

// The portal's configuration: the web-client record under a type of its own.
class KEYHUB_API ConfiguracaoServico : public Qor::KMS::Web::ConfiguracaoServico {
public:
    ConfiguracaoServico(const std::string& url, const Qor::KMS::Web::ParametrosSSL& parametrosSSL,
                        const Qor::KMS::Web::ConfiguracaoProxy& proxy, std::int32_t timeout);
    ConfiguracaoServico(const ConfiguracaoServico&) = default;
    ConfiguracaoServico& operator=(const ConfiguracaoServico&) = default;
    ~ConfiguracaoServico() override;
};

} // namespace Qor::Portal
