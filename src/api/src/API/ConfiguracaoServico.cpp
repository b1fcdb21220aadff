/*
 * Wraps the Web layer's service, TLS and proxy settings in the API's own types, with the service's
 * data in one heap record per object. The address is stored apart from the Web settings, and
 * getConfiguracaoWeb assembles a complete Web configuration on request, asking getUrl for the
 * address. Copies of the service and TLS settings are deep, so changing one object leaves the
 * others alone. Proxy values are stored as given and reduced to those that apply when they are
 * read back.
 */
#include <Qor/KMS/API/ConfiguracaoServico.h>

#include <utility>

namespace Qor::KMS::API {

// Defined only in this unit, so code that creates, copies or destroys the record has to stay here.
// The constructor puts the address in url and leaves the one inside web empty.
struct ConfiguracaoServico::Registro {
    std::string url;
    Web::ConfiguracaoServico web;
    Parametros parametros;
};

// ParametrosSSL ------------------------------------------------------------------------------

ConfiguracaoServico::ParametrosSSL::ParametrosSSL(const std::string& chavePrivada,
                                                  const std::string& senhaChave,
                                                  const std::string& certificadoCliente,
                                                  const std::string& caminhoCA)
    : web_(std::make_unique<Web::ParametrosSSL>())
{
    web_->caminhoCA = caminhoCA;
    web_->certificadoCliente = certificadoCliente;
    web_->chavePrivada = chavePrivada;
    web_->senhaChave = senhaChave;
}

// Duplicates the settings themselves, not the pointer, and so requires the source to hold its web_
// object.
ConfiguracaoServico::ParametrosSSL::ParametrosSSL(const ParametrosSSL& other)
    : web_(std::make_unique<Web::ParametrosSSL>(*other.web_))
{
}

ConfiguracaoServico::ParametrosSSL&
ConfiguracaoServico::ParametrosSSL::operator=(const ParametrosSSL& other)
{
    // The new copy is complete before the old one is released, so a failed allocation leaves this
    // object as it was.
    if (this != &other)
        web_ = std::make_unique<Web::ParametrosSSL>(*other.web_);
    return *this;
}

ConfiguracaoServico::ParametrosSSL::~ParametrosSSL() = default;

// ConfiguracaoProxy --------------------------------------------------------------------------

ConfiguracaoServico::ConfiguracaoProxy::ConfiguracaoProxy(bool usarProxySO)
    : web_(std::make_unique<Web::ConfiguracaoProxy>(usarProxySO))
{
}

ConfiguracaoServico::ConfiguracaoProxy::ConfiguracaoProxy(const std::string& host,
                                                          unsigned short porta,
                                                          const std::string& login,
                                                          const std::string& senha)
    : web_(std::make_unique<Web::ConfiguracaoProxy>(false))
{
    // The base object was created with the system proxy turned off, so the host given here is the
    // one that applies.
    web_->host = host;
    web_->porta = porta;
    web_->login = login;
    web_->senha = senha;
}

// A move leaves the source with a null web_. That is why the accessors below test the pointer and
// answer with an empty string, zero or false.
ConfiguracaoServico::ConfiguracaoProxy::ConfiguracaoProxy(ConfiguracaoProxy&& other) noexcept =
    default;
ConfiguracaoServico::ConfiguracaoProxy&
ConfiguracaoServico::ConfiguracaoProxy::operator=(ConfiguracaoProxy&& other) noexcept = default;
ConfiguracaoServico::ConfiguracaoProxy::~ConfiguracaoProxy() = default;

std::string ConfiguracaoServico::ConfiguracaoProxy::getHost() const
{
    return web_ ? web_->host : std::string();
}

unsigned short ConfiguracaoServico::ConfiguracaoProxy::getPorta() const noexcept
{
    return web_ ? web_->porta : 0;
}

std::string ConfiguracaoServico::ConfiguracaoProxy::getLogin() const
{
    return web_ ? web_->login : std::string();
}

std::string ConfiguracaoServico::ConfiguracaoProxy::getSenha() const
{
    return web_ ? web_->senha : std::string();
}

bool ConfiguracaoServico::ConfiguracaoProxy::getUsarProxySO() const noexcept
{
    return web_ && web_->usarProxySO;
}

bool ConfiguracaoServico::ConfiguracaoProxy::possuiProxy() const noexcept
{
    // Either the system proxy or a host name is enough; a port or login without a host does not
    // count as a proxy.
    return web_ && (web_->usarProxySO || !web_->host.empty());
}

Web::ConfiguracaoProxy ConfiguracaoServico::ConfiguracaoProxy::normalizado() const
{
    // The system proxy wins over an explicit host, whose values are then dropped.
    if (getUsarProxySO())
        return Web::ConfiguracaoProxy(true);
    Web::ConfiguracaoProxy resultado(false);
    // Without a host the other fields mean nothing and are left out: an empty host with port 8080
    // gives the plain result, without that port.
    if (web_ && !web_->host.empty()) {
        resultado.host = web_->host;
        resultado.porta = web_->porta;
        resultado.login = web_->login;
        resultado.senha = web_->senha;
    }
    return resultado;
}

// ConfiguracaoServico ------------------------------------------------------------------------

ConfiguracaoServico::ConfiguracaoServico(const std::string& url, const ParametrosSSL& parametrosSSL,
                                         const ConfiguracaoProxy& proxy, int timeout,
                                         const Parametros& parametros)
    : registro_(new Registro{url,
                             Web::ConfiguracaoServico(std::string(), parametrosSSL.web(),
                                                      Web::ConfiguracaoProxy(), timeout),
                             parametros})
{
    // The record keeps the proxy as given; only the conversion drops what does not apply.
    Web::ConfiguracaoProxy& p = registro_->web.proxy;
    // Reading through the accessors also works for a proxy that was moved from, which yields empty
    // values.
    p.host = proxy.getHost();
    p.porta = proxy.getPorta();
    p.login = proxy.getLogin();
    p.senha = proxy.getSenha();
    p.usarProxySO = proxy.getUsarProxySO();
}

ConfiguracaoServico::ConfiguracaoServico(const ConfiguracaoServico& other)
    : registro_(std::make_unique<Registro>(*other.registro_))
{
}

ConfiguracaoServico& ConfiguracaoServico::operator=(const ConfiguracaoServico& other)
{
    // As with the TLS settings, the replacement is built before the old record goes away.
    if (this != &other)
        registro_ = std::make_unique<Registro>(*other.registro_);
    return *this;
}

// The destructor must be defined where Registro is complete, because unique_ptr needs the full
// type to delete it.
ConfiguracaoServico::~ConfiguracaoServico() = default;

ConfiguracaoServico::Parametros ConfiguracaoServico::getParametros() const
{
    return registro_->parametros;
}

ConfiguracaoServico::ParametrosSSL ConfiguracaoServico::getParametrosSSL() const
{
    const Web::ParametrosSSL& ssl = registro_->web.parametrosSSL;
    // All four arguments are strings, so the compiler will not notice a swap. The order is key,
    // password, client certificate, CA path.
    return ParametrosSSL(ssl.chavePrivada, ssl.senhaChave, ssl.certificadoCliente, ssl.caminhoCA);
}

ConfiguracaoServico::ConfiguracaoProxy ConfiguracaoServico::getConfiguracaoProxy() const
{
    const Web::ConfiguracaoProxy& p = registro_->web.proxy;
    // Follows the same precedence as normalizado: system proxy first, then an explicit host,
    // otherwise none. Host details stored beside an enabled system proxy are therefore not
    // returned.
    if (p.usarProxySO)
        return ConfiguracaoProxy(true);
    if (!p.host.empty())
        return ConfiguracaoProxy(p.host, p.porta, p.login, p.senha);
    return ConfiguracaoProxy(false);
}

std::string ConfiguracaoServico::urlArmazenada() const
{
    registro_->web.url = registro_->url;
    return registro_->web.url;
}

int ConfiguracaoServico::getTimeout() const noexcept
{
    return registro_->web.timeout;
}

Web::ConfiguracaoServico ConfiguracaoServico::getConfiguracaoWeb() const
{
    // The address comes from getUrl at each call, so the class that implements it decides the
    // final form. The proxy passes through getConfiguracaoProxy and then normalizado, so only
    // applicable values reach the Web layer.
    return Web::ConfiguracaoServico(getUrl(), registro_->web.parametrosSSL,
                                    getConfiguracaoProxy().normalizado(), registro_->web.timeout);
}

} // namespace Qor::KMS::API
