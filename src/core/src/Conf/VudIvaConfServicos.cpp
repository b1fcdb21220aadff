#include <Qor/KMS/Conf/VudIvaConf.h>

#include <Qor/KMS/API/ConfiguracaoServicoKmsV1.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/Portal/ClientePortal.h>

#include <Poco/String.h>
#include <Poco/URI.h>

namespace Qor::KMS::Conf {

namespace {

// The portal's application token of this installation, chosen by the portal's host.
struct TokenPortal {
    const char* host;
    const char* token;
};

const TokenPortal kTokensPortalCloud[] = {
    {"portal.keyhub.example", "5C7E2A90B1D3F468A2C4E60819BDF357C9E1A3B5D7F02468ACE13579BDF0EC2A"},
    {"portal-dev.keyhub.example", "E8F0A2B4C6D81357A9CBEDF02468ACE1B3D5F7092E4C6A8B0D1F3E5C7A9B2D4F"},
    {"portal-hom.keyhub.example", "0E2C4A6B8D1F3E5C7A9B0D2F4E6C8A1B3D5F7E9C0A2B4D6F8E1C3A5B7D9F0E2C"},
};
const char* const kTokenPortalPadrao = "6A0E8C2F4B1D7E5A3C9F0B6D2E8A4C1F7B5D3E9A0C6F2B8D4E1A7C5F3B9D0E6A";

// The host of a portal address. The settings keep it with its scheme ("https://host/...");
// an address without one is read as a host with an optional path.
std::string hostDoPortal(const std::string& url)
{
    try {
        return Poco::URI(url.find("://") == std::string::npos ? "https://" + url : url).getHost();
    } catch (const Poco::Exception&) {
        return std::string();
    }
}

} // namespace

API::ConfiguracaoServico::ConfiguracaoProxy VudIvaConf::getConfiguracaoProxy()
{
    if (!getProxyUtilizar())
        return API::ConfiguracaoServico::ConfiguracaoProxy(false);
    if (getProxyConfiguracaoSO())
        return API::ConfiguracaoServico::ConfiguracaoProxy(true);
    return API::ConfiguracaoServico::ConfiguracaoProxy(getProxyURL(), getProxyPorta(), getProxyLogin(),
                                                       getProxySenha());
}

Web::ConfiguracaoProxy VudIvaConf::getConfiguracaoProxyPortal()
{
    // The same decision as the KMS client's, in the portal's record type.
    API::ConfiguracaoServico::ConfiguracaoProxy proxy = getConfiguracaoProxy();
    Web::ConfiguracaoProxy web(proxy.getUsarProxySO());
    web.host = proxy.getHost();
    web.porta = proxy.getPorta();
    web.login = proxy.getLogin();
    web.senha = proxy.getSenha();
    return web;
}

API::ConfiguracaoServico::ParametrosSSL VudIvaConf::getParametrosSSL()
{
    return API::ConfiguracaoServico::ParametrosSSL("", "", "", cacertFilePath());
}

Web::ParametrosSSL VudIvaConf::getParametrosSSLPortal()
{
    Web::ParametrosSSL parametros;
    parametros.caminhoCA = cacertFilePath();
    return parametros;
}

std::shared_ptr<API::KMSService> VudIvaConf::getKmsService(bool recriar)
{
    return clienteEmCache(kmsService_, recriar, [this] {
        API::ConfiguracaoServicoKmsV1 configuracao(getUrlWs(), getParametrosSSL(), getConfiguracaoProxy(),
                                                   static_cast<int>(getWSTimeout()),
                                                   API::ConfiguracaoServico::Parametros());
        std::string aplicacao = "Certificados_AppDesktop_" + InstallConf::getValue("CUSTOMIZACAO_ID");
        std::string versao = InstallConf::getValue("QOR_GERENCIADOR_KMS_VERSAO");
        return std::make_shared<API::KMSService>(configuracao, aplicacao, versao);
    });
}

std::shared_ptr<Portal::ClientePortal> VudIvaConf::getPortalWs(bool recriar)
{
    return clienteEmCache(portalWs_, recriar, [this] {
        Portal::ConfiguracaoServico configuracao(getUrlPortal(), getParametrosSSLPortal(),
                                                 getConfiguracaoProxyPortal(),
                                                 static_cast<std::int32_t>(getWSTimeout()));
        std::string clientId = InstallConf::getValue("QOR_OAUTH_CLIENT_ID");
        return std::make_shared<Portal::ClientePortal>(configuracao, getTokenAplicacaoPortal(), clientId);
    });
}

// Other threads may be using the cached client: each keeps its own reference, and the cached
// pointer itself is only read and replaced under the lock. The client is built outside it, so
// that readers never wait for a build; a client built meanwhile by another thread is taken
// unless a rebuild was asked for. A client replaced is let go outside the lock too (its end may
// close a connection), which a fork can then wait for.
template <typename Cliente, typename Constroi>
std::shared_ptr<Cliente> VudIvaConf::clienteEmCache(std::shared_ptr<Cliente>& cache, bool recriar,
                                                    Constroi&& constroi)
{
    {
        std::lock_guard<std::mutex> trava(clientesMutex_);
        if (cache && !recriar)
            return cache;
    }
    std::shared_ptr<Cliente> novo = constroi();
    std::lock_guard<std::mutex> trava(clientesMutex_);
    if (!cache || recriar)
        std::swap(cache, novo);
    return cache;
}

void VudIvaConf::descartaKmsService()
{
    std::shared_ptr<API::KMSService> descartado;
    std::lock_guard<std::mutex> trava(clientesMutex_);
    std::swap(descartado, kmsService_);
}

void VudIvaConf::descartaPortalWs()
{
    std::shared_ptr<Portal::ClientePortal> descartado;
    std::lock_guard<std::mutex> trava(clientesMutex_);
    std::swap(descartado, portalWs_);
}

std::string VudIvaConf::getTokenAplicacaoPortal()
{
    std::string customizacao = InstallConf::getValue("CUSTOMIZACAO_ID");
    std::string host = hostDoPortal(getUrlPortal());
    if (customizacao == "cloud") {
        for (const TokenPortal& linha : kTokensPortalCloud) {
            // Host names compare without regard to letter case.
            if (Poco::icompare(host, std::string(linha.host)) == 0)
                return linha.token;
        }
    }
    return kTokenPortalPadrao;
}

} // namespace Qor::KMS::Conf
