/*
 * Gathers what a client is built from: the service's address, TLS parameters, proxy choice and a
 * timeout in seconds, which WinHttpClienteWeb turns into milliseconds.
 */
#include <Qor/KMS/Web/ConfiguracaoServico.h>

namespace Qor::KMS::Web {

ConfiguracaoServico::ConfiguracaoServico(const std::string& url, const ParametrosSSL& parametrosSSL,
                                         const ConfiguracaoProxy& proxy, std::int32_t timeout)
    : url(url), parametrosSSL(parametrosSSL), proxy(proxy), timeout(timeout)
{
}

ConfiguracaoServico::~ConfiguracaoServico() = default;

const std::string& ConfiguracaoServico::getUrl() const
{
    return url;
}

} // namespace Qor::KMS::Web
