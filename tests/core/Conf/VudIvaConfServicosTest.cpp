/*
 * Runs the store's KMS and portal clients against a local simulated service, and checks the proxy,
 * TLS and portal token settings. The fixture starts one simulator for the suite; before each test
 * it adds the simulator's CA to the installation's bundle and points both service addresses at it,
 * and afterwards it restores them. The store keeps the clients it builds: passing false returns
 * the kept one, passing true builds another, and a new address makes the next call build one too.
 */
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Portal/ClientePortal.h>

#include "KmsSim.h"
#include "TestEnvironment.h"
#include "TestRecords.h"
#include "TestStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace API = Qor::KMS::API;
using Qor::KMS::Conf::InstallConf;
using Qor::Test::StoreRecordsTest;

namespace {

// The tests depend on these values: tok-ana is the access token in acessoAna, refresh-ana is
// renewed through the portal, and c-sim is the only compartment a listing may return.
const char* const semente = R"({
  "settings": {"clientId": "keyhub-desktop", "keyBits": 1024},
  "accounts": [{"username": "ana", "accessToken": "tok-ana", "refreshToken": "refresh-ana",
    "compartments": [{"uuid": "c-sim", "identificador": "pessoal", "tipo": "PIN", "pin": "1234",
      "keys": [{"uuid": "k-sim", "identificador": "assinatura"}]}]}]})";

const API::AutenticacaoQOrCloud acessoAna("tok-ana", "", 300);

// The service clients built from the settings, with the installation's CA bundle holding the
// local service's CA.
class ServicosTest : public StoreRecordsTest {
protected:
    static void SetUpTestSuite() { sim = new Qor::Test::KmsSim(semente); }
    static void TearDownTestSuite()
    {
        delete sim;
        sim = nullptr;
    }

    void SetUp() override
    {
        StoreRecordsTest::SetUp();
        bundle = Qor::Test::TestStore::installFolder() + "/cacerts.pem";
        // The original text is read before the file is written, both to keep its existing CAs in
        // the new bundle and to restore it in TearDown.
        bundleOriginal = Qor::Test::readFile(bundle);
        Qor::Test::writeFile(bundle, bundleOriginal + Qor::Test::readFile(sim->caFile()));
        urlWs = store().getUrlWs();
        urlPortal = store().getUrlPortal();
        store().setUrlWs(sim->url());
        store().setUrlPortal(sim->url());
    }

    void TearDown() override
    {
        // Undone before the base TearDown, while the base fixture's set-up still holds.
        store().setUrlWs(urlWs);
        store().setUrlPortal(urlPortal);
        Qor::Test::writeFile(bundle, bundleOriginal);
        StoreRecordsTest::TearDown();
    }

    // The uuids of the account's compartments, through the store's KMS client.
    static std::list<std::string> compartimentos(API::KMSService& servico)
    {
        unsigned int total = 0;
        std::list<std::string> descartados;
        std::list<std::string> uuids;
        for (const auto& c : servico.obterCompartimentos(acessoAna, 0, 25, &total, &descartados))
            uuids.push_back(c->getUuid());
        return uuids;
    }

    static inline Qor::Test::KmsSim* sim = nullptr;
    std::string bundle, bundleOriginal, urlWs, urlPortal;
};

TEST_F(ServicosTest, TheClientsReachTheServiceAndAreKeptUntilRebuilt)
{
    auto kms = store().getKmsService();
    EXPECT_EQ(compartimentos(*kms), std::list<std::string>{"c-sim"});
    auto portal = store().getPortalWs();
    const auto renovado = portal->renovaAccessToken("refresh-ana");
    EXPECT_FALSE(renovado.accessToken.empty());
    EXPECT_GT(renovado.expiresIn, 0);
    EXPECT_EQ(portal->getClientId(), "keyhub-desktop");
    EXPECT_EQ(portal->getConfiguracao().parametrosSSL.caminhoCA, bundle);

    EXPECT_EQ(store().getKmsService(false), kms);
    EXPECT_EQ(store().getPortalWs(false), portal);
    store().setWSTimeout(20);
    store().setProxyUtilizar(false);
    EXPECT_EQ(store().getKmsService(false), kms) << "only a new address drops the client";

    // kms still holds the old client, so the new one cannot reuse its address and comparing the
    // pointers is meaningful.
    auto novo = store().getKmsService(true);
    EXPECT_NE(novo, kms);
    EXPECT_EQ(compartimentos(*kms), std::list<std::string>{"c-sim"}) << "the old client still works for its holder";
    EXPECT_EQ(store().getPortalWs(true) == portal, false);

    // The added slash makes the address a different text that still names the same service.
    store().setUrlWs(sim->url() + "/");
    EXPECT_NE(store().getKmsService(false), novo);
    store().setUrlPortal(sim->url() + "/");
    EXPECT_NE(store().getPortalWs(false), portal);
}

// Threads that rebuild the clients while others use them: no thread ever holds a freed client.
TEST_F(ServicosTest, ClientsReplacedWhileOtherThreadsUseThem)
{
    std::atomic<bool> fim{false};
    std::atomic<int> chamadas{0}, falhas{0};
    std::vector<std::thread> threads;
    // Two pairs of threads: one of each pair keeps rebuilding, the other fetches the kept client
    // and lists compartments with it.
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            while (!fim) {
                store().getKmsService(true);
                store().getPortalWs(true);
            }
        });
        threads.emplace_back([&] {
            while (!fim) {
                // An exception leaving a thread's function would end the whole process, so it is
                // counted as a failure instead.
                try {
                    if (compartimentos(*store().getKmsService(false)).size() != 1)
                        ++falhas;
                } catch (const std::exception&) {
                    ++falhas;
                }
                // Counted after failures too, so the wait below ends even when no call succeeds.
                ++chamadas;
            }
        });
    }
    while (chamadas < 20)
        std::this_thread::yield();
    // Set before the joins, since the loops end only on this flag; the threads must finish before
    // the locals they use by reference go away.
    fim = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(falhas, 0);
}

TEST_F(ServicosTest, ProxyRecordsFollowTheSettings)
{
    struct Caso {
        bool ativado, confSO;
        bool usarSO;
        const char* host;
    };
    // Proxy off wins over the system flag; with the proxy on, that flag decides between the
    // system's proxy and the explicit host.
    const Caso casos[] = {
        {false, true, false, ""},
        {true, true, true, ""},
        {true, false, false, "proxy.interno"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(std::to_string(caso.ativado) + std::to_string(caso.confSO));
        store().setProxyUtilizar(caso.ativado);
        store().setProxyConfiguracaoSO(caso.confSO);
        // Host and port are stored in each round, so the empty host and port 0 expected in the
        // first two come from the flags, not from absent settings.
        store().setProxyURL("proxy.interno");
        store().setProxyPorta(3128);
        if (*caso.host) {
            store().setProxyLogin("usuario");
            store().setProxySenha("senha");
        } else {
            // Without an explicit proxy the credentials are not read: an unreadable row is harmless.
            store().setConfigStr("proxy.login", "ilegivel");
            store().setConfigStr("proxy.senha", "ilegivel");
        }
        const auto kms = store().getConfiguracaoProxy();
        const auto portal = store().getConfiguracaoProxyPortal();
        EXPECT_EQ(kms.getUsarProxySO(), caso.usarSO);
        EXPECT_EQ(portal.usarProxySO, caso.usarSO);
        EXPECT_EQ(kms.getHost(), caso.host);
        EXPECT_EQ(portal.host, caso.host);
        EXPECT_EQ(portal.porta, *caso.host ? 3128 : 0);
        EXPECT_EQ(portal.login, *caso.host ? "usuario" : "");
        EXPECT_EQ(kms.getSenha(), *caso.host ? "senha" : "");
        EXPECT_NO_THROW(store().getKmsService(true));
        EXPECT_NO_THROW(store().getPortalWs(true));
    }
    EXPECT_EQ(store().getParametrosSSL().getCaminhoCA(), bundle);
    EXPECT_EQ(store().getParametrosSSLPortal().caminhoCA, bundle);
    EXPECT_TRUE(store().getParametrosSSLPortal().certificadoCliente.empty());
}

// The portal's application token is chosen by the host of the stored address, which the
// settings keep with its scheme.
TEST_F(ServicosTest, PortalApplicationTokenByHost)
{
    ASSERT_EQ(InstallConf::getValue("CUSTOMIZACAO_ID"), "cloud");
    struct Caso {
        const char* url;
        const char* token;
    };
    // Scheme, path, port and letter case do not affect the choice. The host has to match as a
    // whole: the one ending in .outro begins with a known host yet gets the same token as an empty
    // address.
    const Caso casos[] = {
        {"https://portal.keyhub.example", "5C7E2A90B1D3F468A2C4E60819BDF357C9E1A3B5D7F02468ACE13579BDF0EC2A"},
        {"https://portal-dev.keyhub.example/auth", "E8F0A2B4C6D81357A9CBEDF02468ACE1B3D5F7092E4C6A8B0D1F3E5C7A9B2D4F"},
        {"https://PORTAL-HOM.keyhub.example:8443", "0E2C4A6B8D1F3E5C7A9B0D2F4E6C8A1B3D5F7E9C0A2B4D6F8E1C3A5B7D9F0E2C"},
        {"portal.keyhub.example", "5C7E2A90B1D3F468A2C4E60819BDF357C9E1A3B5D7F02468ACE13579BDF0EC2A"},
        {"https://portal.keyhub.example.outro", "6A0E8C2F4B1D7E5A3C9F0B6D2E8A4C1F7B5D3E9A0C6F2B8D4E1A7C5F3B9D0E6A"},
        {"", "6A0E8C2F4B1D7E5A3C9F0B6D2E8A4C1F7B5D3E9A0C6F2B8D4E1A7C5F3B9D0E6A"},
    };
    for (const Caso& caso : casos) {
        // Writes the entry itself instead of calling setUrlPortal; TearDown restores the saved
        // address.
        store().setConfigStr("portal.url", caso.url);
        EXPECT_EQ(store().getTokenAplicacaoPortal(), caso.token) << caso.url;
    }
}

} // namespace
