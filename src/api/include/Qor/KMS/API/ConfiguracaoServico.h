#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/Web/ConfiguracaoServico.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Qor::KMS::API {

// The KMS client's own configuration. A KMSService is built from it and turns it, once, into
// the web client's record; the parameter map travels with the service and nothing reads it.
class KEYHUB_API ConfiguracaoServico {
public:
    using Parametros = std::map<std::string, std::string>;

    // TLS material; the constructor's argument order is the settings' own, not the record's.
    class KEYHUB_API ParametrosSSL {
    public:
        ParametrosSSL(const std::string& chavePrivada, const std::string& senhaChave,
                      const std::string& certificadoCliente, const std::string& caminhoCA);
        ParametrosSSL(const ParametrosSSL& other);
        ParametrosSSL& operator=(const ParametrosSSL& other);
        ~ParametrosSSL();

        const std::string& getCaminhoCA() const noexcept { return web_->caminhoCA; }
        const std::string& getCertificadoCliente() const noexcept
        {
            return web_->certificadoCliente;
        }
        const std::string& getChavePrivada() const noexcept { return web_->chavePrivada; }
        const std::string& getSenhaChave() const noexcept { return web_->senhaChave; }
        const Web::ParametrosSSL& web() const noexcept { return *web_; }

    private:
        std::unique_ptr<Web::ParametrosSSL> web_;
    };

    // No proxy, the operating system's proxy, or an explicit one. Moved, never copied: the
    // record holds the proxy password.
    class KEYHUB_API ConfiguracaoProxy {
    public:
        explicit ConfiguracaoProxy(bool usarProxySO);
        ConfiguracaoProxy(const std::string& host, unsigned short porta, const std::string& login,
                          const std::string& senha);
        ConfiguracaoProxy(ConfiguracaoProxy&& other) noexcept;
        ConfiguracaoProxy& operator=(ConfiguracaoProxy&& other) noexcept;
        ConfiguracaoProxy(const ConfiguracaoProxy&) = delete;
        ConfiguracaoProxy& operator=(const ConfiguracaoProxy&) = delete;
        ~ConfiguracaoProxy();

        // A moved-from object answers as "no proxy".
        std::string getHost() const;
        unsigned short getPorta() const noexcept;
        std::string getLogin() const;
        std::string getSenha() const;
        bool getUsarProxySO() const noexcept;
        bool possuiProxy() const noexcept;
        // The web record as the client must see it: only the system's proxy, only an explicit
        // host with its credentials, or nothing at all.
        Web::ConfiguracaoProxy normalizado() const;

    private:
        std::unique_ptr<Web::ConfiguracaoProxy> web_;
    };

    ConfiguracaoServico(const std::string& url, const ParametrosSSL& parametrosSSL,
                        const ConfiguracaoProxy& proxy, int timeout,
                        const Parametros& parametros = Parametros());
    ConfiguracaoServico(const ConfiguracaoServico& other);
    ConfiguracaoServico& operator=(const ConfiguracaoServico& other);
    virtual ~ConfiguracaoServico();

    virtual std::string getUrl() const = 0;

    Parametros getParametros() const;
    ParametrosSSL getParametrosSSL() const;
    ConfiguracaoProxy getConfiguracaoProxy() const;
    int getTimeout() const noexcept;

    // The web client's record: normalised proxy, the TLS strings, getUrl() and the time-out.
    Web::ConfiguracaoServico getConfiguracaoWeb() const;

protected:
    // For getUrl of the concrete kinds: copies the stored URL into the web record's url and
    // returns it.
    std::string urlArmazenada() const;

private:
    struct Registro;
    std::unique_ptr<Registro> registro_;
};

} // namespace Qor::KMS::API
