/*
 * Passes the four settings unchanged to the web-client configuration it derives from, and defines
 * the destructor here, out of line; it adds no state or checks.
 */
#include <Qor/Portal/ConfiguracaoServico.h>

namespace Qor::Portal {

ConfiguracaoServico::ConfiguracaoServico(const std::string& url,
                                         const Qor::KMS::Web::ParametrosSSL& parametrosSSL,
                                         const Qor::KMS::Web::ConfiguracaoProxy& proxy,
                                         std::int32_t timeout)
    : Qor::KMS::Web::ConfiguracaoServico(url, parametrosSSL, proxy, timeout)
{
}

ConfiguracaoServico::~ConfiguracaoServico() = default;

} // namespace Qor::Portal
