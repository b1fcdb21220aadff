/*
 * Checks how the service configuration carries its SSL strings, proxy, URL and parameters, and how
 * getConfiguracaoWeb turns them into the structure the web client takes. The helper configuracao
 * fixes everything but the proxy, so the conversion tests can vary that alone. The last test
 * covers value semantics: copies stay independent, and a moved-from proxy counts as none.
 */
#include <Qor/KMS/API/ConfiguracaoServicoKmsV1.h>

#include <gtest/gtest.h>

using Qor::KMS::API::ConfiguracaoServico;
using Qor::KMS::API::ConfiguracaoServicoKmsV1;

namespace {

ConfiguracaoServicoKmsV1 configuracao(const ConfiguracaoServico::ConfiguracaoProxy& proxy)
{
    // The four SSL strings go in as private key, key password, client certificate and CA, so here
    // the CA path alone is set.
    return ConfiguracaoServicoKmsV1("https://kms.example:8443", 
                                    ConfiguracaoServico::ParametrosSSL("", "", "", "/etc/ca.pem"),
                                    proxy, 30, {{"a", "1"}});
}

} // namespace

TEST(ConfiguracaoServicoKmsV1Test, SslStringsAreTakenInTheSettingsOrder)
{
    // Four different strings make any two swapped arguments show up.
    const ConfiguracaoServico::ParametrosSSL ssl("chave", "senha", "certificado", "ca");
    EXPECT_EQ(ssl.getCaminhoCA(), "ca");
    EXPECT_EQ(ssl.getCertificadoCliente(), "certificado");
    EXPECT_EQ(ssl.getChavePrivada(), "chave");
    EXPECT_EQ(ssl.getSenhaChave(), "senha");

    const auto web = configuracao(ConfiguracaoServico::ConfiguracaoProxy(false)).getConfiguracaoWeb();
    EXPECT_EQ(web.parametrosSSL.caminhoCA, "/etc/ca.pem");
    EXPECT_EQ(web.parametrosSSL.certificadoCliente, "");
    EXPECT_EQ(web.parametrosSSL.chavePrivada, "");
    EXPECT_EQ(web.parametrosSSL.senhaChave, "");
    EXPECT_EQ(web.url, "https://kms.example:8443");
    EXPECT_EQ(web.timeout, 30);
}

TEST(ConfiguracaoServicoKmsV1Test, ProxyIsNormalisedInTheConversion)
{
    struct Caso {
        const char* nome;
        ConfiguracaoServico::ConfiguracaoProxy proxy;
        bool usarProxySO;
        const char* host;
        unsigned short porta;
        const char* login;
        const char* senha;
        bool possuiProxy;
    };
    // A case holds the proxy given and the values expected after conversion. Port 65535 is the
    // largest a 16-bit unsigned short can hold, so a signed or narrower field on the way would
    // show.
    Caso casos[] = {
        {"nenhum", ConfiguracaoServico::ConfiguracaoProxy(false), false, "", 0, "", "", false},
        {"sistema", ConfiguracaoServico::ConfiguracaoProxy(true), true, "", 0, "", "", true},
        {"explicito", ConfiguracaoServico::ConfiguracaoProxy("proxy.lan", 65535, "eu", "s3"), false,
         "proxy.lan", 65535, "eu", "s3", true},
        // Without a host, port and credentials mean nothing and are dropped.
        {"sem host", ConfiguracaoServico::ConfiguracaoProxy("", 3128, "eu", "s3"), false, "", 0, "",
         "", false},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Asks the proxy as given, before conversion: in the last case a port and a login are
        // present, yet the empty host already means no proxy.
        EXPECT_EQ(caso.proxy.possuiProxy(), caso.possuiProxy);
        const ConfiguracaoServicoKmsV1 c = configuracao(caso.proxy);
        const auto web = c.getConfiguracaoWeb();
        EXPECT_EQ(web.proxy.usarProxySO, caso.usarProxySO);
        EXPECT_EQ(web.proxy.host, caso.host);
        EXPECT_EQ(web.proxy.porta, caso.porta);
        EXPECT_EQ(web.proxy.login, caso.login);
        EXPECT_EQ(web.proxy.senha, caso.senha);
        const auto proxy = c.getConfiguracaoProxy();
        // The configuration itself must hold the normalised values too, not just the structure
        // made from it.
        EXPECT_EQ(proxy.getHost(), caso.host);
        EXPECT_EQ(proxy.getPorta(), caso.porta);
    }
}

TEST(ConfiguracaoServicoKmsV1Test, UrlParametersAndCopiesStayTheirOwn)
{
    ConfiguracaoServicoKmsV1 c = configuracao(ConfiguracaoServico::ConfiguracaoProxy(false));
    EXPECT_EQ(c.getUrl(), "https://kms.example:8443");
    // A second call must give the same text, so getUrl may not consume or alter what it returns.
    EXPECT_EQ(c.getUrl(), "https://kms.example:8443");
    EXPECT_EQ(c.getTimeout(), 30);
    EXPECT_EQ(c.getParametros().at("a"), "1");
    EXPECT_EQ(c.getParametrosSSL().getCaminhoCA(), "/etc/ca.pem");

    // Copied before c is overwritten, so state shared between the two would show as the new URL or
    // proxy flag in copia.
    ConfiguracaoServicoKmsV1 copia = c;
    c = ConfiguracaoServicoKmsV1("https://outro", ConfiguracaoServico::ParametrosSSL("", "", "", ""),
                                 ConfiguracaoServico::ConfiguracaoProxy(true), 5);
    EXPECT_EQ(copia.getUrl(), "https://kms.example:8443");
    EXPECT_FALSE(copia.getConfiguracaoProxy().getUsarProxySO());
    EXPECT_TRUE(c.getConfiguracaoProxy().getUsarProxySO());

    ConfiguracaoServico::ConfiguracaoProxy origem("h", 1, "", "");
    ConfiguracaoServico::ConfiguracaoProxy destino(std::move(origem));
    EXPECT_EQ(destino.getHost(), "h");
    EXPECT_FALSE(origem.possuiProxy()); // NOLINT(bugprone-use-after-move): a moved-from proxy is "none"
}
