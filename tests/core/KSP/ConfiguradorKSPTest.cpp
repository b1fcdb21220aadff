/*
 * Tests how ConfiguradorKSP places keys and takes them away again, which touches two kinds of
 * state that must agree: the user's certificate stores and the configuration in VudIvaConf.
 * Placing a key binds its certificate in MY to the provider under the key's uuid, copies the CAs
 * of its chain to CA and records the key under its compartment. The tests call ksp() and then read
 * the stores and conf() directly, without relying on ksp()'s own answers alone. A compartment has
 * to be stored under an account first, since removal by account depends on it. Export, chain
 * building, provider registration and the configuration program are tested as well.
 */
#include "LogCapture.h"
#include "RecordingRunner.h"
#include "TestPkcs12.h"
#include "TestPki.h"
#include "TestRecords.h"
#include "TestStore.h"

#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/KSP/ConfiguradorKSP.h>
#include <Qor/KMS/KSP/Excecoes.h>
#include <Qor/Platform/CertificateStore.h>
#include <Qor/Platform/KeyContainer.h>
#include <Qor/Platform/KeyProviders.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/PrivateKey.h>
#include <Qor/Platform/ProcessRunner.h>

#include <gtest/gtest.h>

#include <algorithm>

using Qor::KMS::API::Certificado;
using Qor::KMS::API::Chave;
using Qor::KMS::API::Compartimento;
using Qor::KMS::Conf::VudIvaConf;
using Qor::KMS::KSP::Certificate;
using Qor::KMS::KSP::ConfiguradorKSP;
using Qor::Platform::CertificateContext;
using Qor::Platform::CertificateStore;
using Qor::Platform::KeyContainer;
using Qor::Platform::KeyProviderInfo;
using Qor::Platform::KeyProviders;
using Qor::Platform::KeyScope;
using Qor::Test::CertSpec;
using Qor::Test::LogCapture;
using Qor::Test::TestCertificate;
using Qor::Test::TestKey;
using Qor::Test::TestPki;
using Qor::Test::TestRecords;

namespace {

const std::string PROVIDER = "Velmora PSC Key Storage Provider CSP";

std::shared_ptr<CertificateStore> loja(const char* nome)
{
    return CertificateStore::openSystem(nome, CertificateStore::Location::CurrentUser);
}

// Sorted, so that comparisons do not depend on the order in which the store lists its
// certificates.
std::vector<std::string> thumbprints(const char* nome)
{
    std::vector<std::string> out;
    for (const auto& c : loja(nome)->certificates())
        out.push_back(c->thumbprint());
    std::sort(out.begin(), out.end());
    return out;
}

std::string thumbprintDe(const TestCertificate& c)
{
    return CertificateContext::fromDer(c.der())->thumbprint();
}

std::string thumbprintDe(const Chave& c)
{
    return CertificateContext::fromDer(c.getCertificado()->getEncoded())->thumbprint();
}

// The certificates of MY bound to the provider, by key uuid.
std::map<std::string, std::string> vinculados()
{
    // Keyed by container, so two bound certificates with the same uuid would show as one entry. A
    // test that must exclude a leftover copy has to count the store itself as well.
    std::map<std::string, std::string> out;
    for (const auto& c : loja("MY")->certificates()) {
        const auto& info = c->properties().keyProvider;
        if (info && info->providerName == PROVIDER)
            out[info->containerName] = c->thumbprint();
    }
    return out;
}

class ConfiguradorKSPTest : public ::testing::Test {
protected:
    // Stores and configuration outlive a single test, so each one starts by emptying them.
    // removeTodasChaves takes only certificates bound to the provider; the loop then clears
    // foreign ones and the CAs of earlier chains, and the accounts go last.
    void SetUp() override
    {
        Qor::Test::TestStore::install();
        ConfiguradorKSP::getInstance().removeTodasChaves(false, "");
        for (const char* nome : {"MY", "CA"})
            for (const auto& c : loja(nome)->certificates())
                loja(nome)->remove(c->thumbprint());
        conf().removeTodosUsuarios();
    }

    static VudIvaConf& conf() { return VudIvaConf::getInstance(); }
    static ConfiguradorKSP& ksp() { return ConfiguradorKSP::getInstance(); }

    // A compartment of the account, stored without keys; the keys come with their placement.
    static std::shared_ptr<Compartimento> compartimento(const std::string& uuid, const std::string& conta)
    {
        auto c = TestRecords::compartment(uuid);
        conf().setCompartimento(*c, conta);
        return c;
    }
};

} // namespace

TEST_F(ConfiguradorKSPTest, PlaceListRenewAndRemove)
{
    const auto comp = compartimento("c1", "ana");
    const auto chave = TestRecords::key("k1", "Minha chave");
    ASSERT_TRUE(ksp().adicionaCertificado(*comp, *chave));

    // MY holds the certificate bound to the provider, with the key's uuid as container.
    const auto my = loja("MY")->certificates();
    ASSERT_EQ(my.size(), 1u);
    EXPECT_EQ(my[0]->der(), chave->getCertificado()->getEncoded());
    ASSERT_TRUE(my[0]->properties().keyProvider);
    KeyProviderInfo esperado;
    esperado.containerName = "k1";
    esperado.providerName = PROVIDER;
    esperado.providerType = 1;
    esperado.keySpec = 2;
    EXPECT_EQ(*my[0]->properties().keyProvider, esperado);
    // The chain went to CA, root included; the key to the configuration store.
    std::vector<std::string> cadeia{thumbprintDe(TestRecords::chain()[0]), thumbprintDe(TestRecords::chain()[1])};
    std::sort(cadeia.begin(), cadeia.end());
    EXPECT_EQ(thumbprints("CA"), cadeia);
    EXPECT_TRUE(conf().existeChave("k1"));

    EXPECT_EQ(ksp().obtemCertsKsp(*comp), std::list<std::string>{"k1"});
    const auto certificados = ksp().obtemCertificadosKsp();
    ASSERT_EQ(certificados.size(), 1u);
    EXPECT_EQ(certificados[0].getEncoded(), chave->getCertificado()->getEncoded());

    // The same key again: one copy, and the known key keeps its state.
    conf().setChaveAtiva("k1", false);
    ksp().adicionaCertificado(*comp, *chave);
    EXPECT_EQ(vinculados(), (std::map<std::string, std::string>{{"k1", thumbprintDe(*chave)}}));
    EXPECT_FALSE(conf().getChaveAtiva("k1"));
    // Switched on again so that the inactive state checked after removeChave can only come from
    // that removal.
    conf().setChaveAtiva("k1", true);

    // A renewed certificate of the key replaces the old one.
    auto renovada = std::make_shared<Chave>(*chave);
    // The copy keeps the uuid k1 and gets another certificate; the unchanged uuid is what makes
    // this a renewal instead of a second key.
    renovada->setCertificado(Certificado(TestRecords::leaf("Renovado").der()));
    ksp().adicionaCertificado(*comp, *renovada);
    EXPECT_EQ(vinculados(), (std::map<std::string, std::string>{{"k1", thumbprintDe(*renovada)}}));

    // A certificate of another provider, and one without binding, are never touched.
    CertSpec perfil;
    perfil.subject = {{"CN", "Alheio"}};
    auto alheio = CertificateContext::fromDer(TestPki::selfSigned(perfil, TestKey::cached()).der());
    KeyProviderInfo outro = esperado;
    // The foreign binding is a copy with the same container, k1, and a provider name that merely
    // begins with ours. Removal must therefore match the full provider name as well as the
    // container, or it would delete this certificate too.
    outro.providerName = PROVIDER + " 2";
    alheio->setKeyProvider(outro);
    loja("MY")->add(*alheio, CertificateStore::AddMode::New);
    perfil.subject = {{"CN", "Solto"}};
    auto solto = CertificateContext::fromDer(TestPki::selfSigned(perfil, TestKey::cached()).der());
    loja("MY")->add(*solto, CertificateStore::AddMode::New);

    // Removing an unknown uuid changes nothing; removing the key takes its certificate and
    // disables the key.
    ksp().removeChave("k-desconhecida");
    // The three are the renewed certificate, the foreign one and the unbound one, which also
    // proves that the certificate from before the renewal is gone.
    EXPECT_EQ(loja("MY")->certificates().size(), 3u);
    ksp().removeChave(*renovada);
    EXPECT_TRUE(vinculados().empty());
    // removeChave leaves the key's record in the configuration and only turns it off, whereas
    // removeTodasChaves drops the record itself, as RemovingAllKeysHonoursTheAccount checks.
    EXPECT_TRUE(conf().existeChave("k1"));
    EXPECT_FALSE(conf().getChaveAtiva("k1"));
    EXPECT_NE(loja("MY")->find(alheio->thumbprint()), nullptr);
    EXPECT_NE(loja("MY")->find(solto->thumbprint()), nullptr);
    ksp().removeTodasChaves(false, "");
    EXPECT_NE(loja("MY")->find(alheio->thumbprint()), nullptr);
    EXPECT_NE(loja("MY")->find(solto->thumbprint()), nullptr);
}

TEST_F(ConfiguradorKSPTest, RemovalByCompartmentAndByKeys)
{
    const auto c1 = compartimento("c1", "ana");
    const auto c2 = compartimento("c2", "ana");
    const auto k1 = TestRecords::key("k1", "um");
    const auto k2 = TestRecords::key("k2", "dois");
    const auto k3 = TestRecords::key("k3", "tres");
    // The last key is built without a certificate. In a batch it is passed over without an
    // exception, where adicionaCertificado would throw for it, and the others are still placed.
    ksp().adicionaCertificados(*c1, {*k1, *k2, *TestRecords::key("k-sem", "sem", false)});
    ksp().adicionaCertificado(*c2, *k3);
    EXPECT_EQ(ksp().obtemCertsKsp(*c1), (std::list<std::string>{"k1", "k2"}));
    EXPECT_EQ(ksp().obtemCertsKsp(*c2), std::list<std::string>{"k3"});

    ksp().removeChaves(*c1);
    EXPECT_EQ(vinculados().size(), 1u);
    EXPECT_EQ(vinculados().count("k3"), 1u);
    // k1 already went with its compartment; naming it again is no error and does not keep k3 from
    // being removed.
    ksp().removeChaves(std::list<std::string>{"k3", "k1"});
    EXPECT_TRUE(vinculados().empty());
    EXPECT_FALSE(conf().getChaveAtiva("k3"));
}

TEST_F(ConfiguradorKSPTest, RemovingAllKeysHonoursTheAccount)
{
    const auto ana = compartimento("c-ana", "ana");
    const auto bia = compartimento("c-bia", "bia");
    ksp().adicionaCertificado(*ana, *TestRecords::key("k-ana", "da ana"));
    ksp().adicionaCertificado(*bia, *TestRecords::key("k-bia", "da bia"));
    ASSERT_EQ(vinculados().size(), 2u);

    // The account decides here: each compartment was stored under its owner, and only bia's
    // certificate and key record disappear.
    ksp().removeTodasChaves(false, "bia");
    EXPECT_EQ(vinculados().count("k-ana"), 1u);
    EXPECT_EQ(vinculados().count("k-bia"), 0u);
    EXPECT_TRUE(conf().existeChave("k-ana"));
    EXPECT_FALSE(conf().existeChave("k-bia"));
    EXPECT_EQ(ksp().obtemCertsKsp(*ana), std::list<std::string>{"k-ana"});
    EXPECT_TRUE(ksp().obtemCertsKsp(*bia).empty());

    // An account that does not exist selects nothing; it must not be treated like the empty name
    // below.
    ksp().removeTodasChaves(false, "ninguem");
    EXPECT_EQ(vinculados().size(), 1u);

    // No account names every account.
    ksp().removeTodasChaves(false, "");
    EXPECT_TRUE(vinculados().empty());
    EXPECT_FALSE(conf().existeChave("k-ana"));
}

TEST_F(ConfiguradorKSPTest, CertificateOfAKeyTheStoreForgotIsDeleted)
{
    const auto comp = compartimento("c1", "ana");
    ksp().adicionaCertificado(*comp, *TestRecords::key("k1", "um"));
    ksp().adicionaCertificado(*comp, *TestRecords::key("k2", "dois"));
    // Another process removed k2 from the configuration.
    conf().removeChave("k2");

    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::KSP::ConfiguradorKSP::obtemCertsKsp"));
    // Listing also cleans up: MY still holds k2's certificate, but the configuration no longer
    // knows the key, so the call leaves it out of the result, deletes the certificate and logs the
    // uuid.
    EXPECT_EQ(ksp().obtemCertsKsp(*comp), std::list<std::string>{"k1"});
    EXPECT_EQ(log->lines(), std::vector<std::string>{
                                "Chave existente no KSP não existe mais no arquivo de configuração - Removendo! k2"});
    log->detach();
    EXPECT_EQ(vinculados().count("k2"), 0u);
    EXPECT_EQ(vinculados().count("k1"), 1u);
}

TEST_F(ConfiguradorKSPTest, OnlyTheCasOfTheCertificatesChainReachCA)
{
    // Element 0 is the root and element 1 the CA below it, which issues both end certificates of
    // this test.
    const auto hierarquia = TestPki::hierarchy(2, "AC Real");
    CertSpec perfil;
    perfil.subject = {{"CN", "Titular"}};
    const auto folha = TestPki::issue(hierarquia[1], perfil, TestKey::cached());
    const auto intrusa = TestPki::hierarchy(1, "AC Intrusa")[0];
    perfil.subject = {{"CN", "Nao sou AC"}};
    const auto naoAc = TestPki::issue(hierarquia[1], perfil, TestKey::cached());

    Certificado certificado(folha.der());
    // The chain is given out of order and with two strays: a CA from another hierarchy, and a
    // certificate that shares the leaf's issuer but is no CA. Neither quality is enough alone; to
    // reach CA, a certificate must be a CA on the path from the leaf up to its root.
    certificado.setCadeia({Certificado(hierarquia[1].der()), Certificado(intrusa.der()), Certificado(naoAc.der()),
                           Certificado(hierarquia[0].der())});
    Chave chave("k1", "um");
    chave.setCertificado(certificado);

    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::KSP::ConfiguradorKSP::adicionaCertificadosCadeia"));
    ksp().adicionaCertificado(*compartimento("c1", "ana"), chave);
    log->detach();
    std::vector<std::string> esperado{thumbprintDe(hierarquia[0]), thumbprintDe(hierarquia[1])};
    std::sort(esperado.begin(), esperado.end());
    EXPECT_EQ(thumbprints("CA"), esperado);
    EXPECT_EQ(log->lines().size(), 2u);

    // A chain certificate that CA already holds is no error.
    ksp().adicionaCertificado(*compartimento("c1", "ana"), chave);
    EXPECT_EQ(thumbprints("CA"), esperado);

    // The chain as this machine's stores build it, from the issuer up.
    const auto cadeia = ConfiguradorKSP::cadeiaDeCertificado(CertificateContext::fromDer(folha.der()));
    // Only the leaf's DER is passed in, so the list set with setCadeia plays no part; the
    // placements above left both CAs in the CA store, where they can be found. The result leaves
    // out the leaf itself and ends with the root.
    ASSERT_EQ(cadeia.size(), 2u);
    EXPECT_EQ(cadeia.front().getEncoded(), hierarquia[1].der());
    EXPECT_EQ(cadeia.back().getEncoded(), hierarquia[0].der());
    // A self-signed certificate has no issuer above it, so its chain is empty.
    EXPECT_TRUE(ConfiguradorKSP::cadeiaDeCertificado(CertificateContext::fromDer(intrusa.der())).empty());
}

TEST_F(ConfiguradorKSPTest, AKeyWithoutCertificateWritesNothing)
{
    try {
        ksp().adicionaCertificado(*compartimento("c1", "ana"), *TestRecords::key("k1", "um", false));
        ADD_FAILURE() << "placed";
    } catch (const Qor::KMS::KSP::ExcecaoKSPChaveSemCertificado& e) {
        EXPECT_EQ(e.message(), "A chave não possui um certificado");
        EXPECT_EQ(e.key(), "ksp.erro.ChaveSemCertificado");
    }
    // The missing certificate must be noticed before the first write, so that neither MY nor the
    // configuration keeps a half-placed key.
    EXPECT_TRUE(loja("MY")->certificates().empty());
    EXPECT_FALSE(conf().existeChave("k1"));
}

TEST_F(ConfiguradorKSPTest, ExportWithThePrivateKey)
{
    // A certificate whose key is in a local container exports; openssl reads the file back.
    const std::string nome = KeyContainer::newName();
    // Both rounds use one container name, so the removal at the end of the body has to come before
    // the next create. The flag passed to create is what differs between them, and it decides
    // between a file and ExcecaoKSPNaoExportavel.
    for (bool exportavel : {true, false}) {
        KeyContainer::create(nome, KeyScope::User, Qor::Platform::PrivateKey::fromPem(TestKey::cached().privatePem()),
                             exportavel);
        auto ctx = CertificateContext::fromDer(TestRecords::leaf("Exportado").der());
        KeyProviderInfo info;
        info.containerName = nome;
        info.providerName = KeyContainer::PROVIDER_NAME;
        info.keySpec = 2;
        ctx->setKeyProvider(info);
        const auto certificado = std::make_shared<Certificate>(ctx);
        if (exportavel) {
            const auto pfx = ConfiguradorKSP::exportPkcs12(certificado, false, "senha");
            ASSERT_FALSE(pfx.empty());
            const std::string texto = Qor::Test::pkcs12Info(pfx, "senha");
            EXPECT_NE(texto.find("subject=CN = Exportado"), std::string::npos) << texto;
            // openssl prints this for an encrypted private key entry; the subject alone would not
            // show that the key was exported with the certificate.
            EXPECT_NE(texto.find("Shrouded Keybag"), std::string::npos) << texto;
        } else {
            EXPECT_THROW(ConfiguradorKSP::exportPkcs12(certificado, false, "senha"),
                         Qor::KMS::KSP::ExcecaoKSPNaoExportavel);
        }
        KeyContainer::remove(nome, KeyScope::User);
    }

    // A provider-bound certificate has its key in the remote service, not here.
    const auto comp = compartimento("c1", "ana");
    ksp().adicionaCertificado(*comp, *TestRecords::key("k1", "um"));
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::KSP::ConfiguradorKSP::exportPkcs12"));
    try {
        // SetUp emptied MY and the loop above added nothing to it, so front() is the certificate
        // just placed for k1.
        ConfiguradorKSP::exportPkcs12(std::make_shared<Certificate>(loja("MY")->certificates().front()), false,
                                      "senha");
        ADD_FAILURE() << "exported";
    } catch (const Qor::KMS::KSP::ExcecaoKSPSemChavePrivada& e) {
        EXPECT_EQ(e.message(), "O certificado não possui uma chave privada.");
        EXPECT_EQ(e.key(), "ksp.erro.semChavePrivada");
    }
    EXPECT_EQ(log->lines(), std::vector<std::string>{"PFXExportCertStoreEx: 0x2"});
    log->detach();
}

TEST_F(ConfiguradorKSPTest, ProviderRegistrationIsFoundByItsExactName)
{
    using Kind = KeyProviders::Kind;
    EXPECT_EQ(ConfiguradorKSP::nomeProviderEmUso(), L"Velmora PSC Key Storage Provider CSP");
    EXPECT_FALSE(ConfiguradorKSP::providerRegistrado());
    // The same name in lower case, and the exact name with a suffix: neither may count. Each is
    // removed before the next is added, so they are tried one at a time.
    for (const std::string& quase : {std::string("velmora psc key storage provider csp"), PROVIDER + " 2"}) {
        KeyProviders::add({quase, Kind::KeyStorage, "p.dll"});
        EXPECT_FALSE(ConfiguradorKSP::providerRegistrado()) << quase;
        KeyProviders::remove(quase, Kind::KeyStorage);
    }
    // The exact name under Legacy is not enough either; name and kind must both match. The two
    // kinds are separate entries, so each gets its own removal at the end.
    KeyProviders::add({PROVIDER, Kind::Legacy, "p.dll", 1});
    EXPECT_FALSE(ConfiguradorKSP::providerRegistrado());
    KeyProviders::add({PROVIDER, Kind::KeyStorage, "p.dll"});
    EXPECT_TRUE(ConfiguradorKSP::providerRegistrado());
    KeyProviders::remove(PROVIDER, Kind::KeyStorage);
    KeyProviders::remove(PROVIDER, Kind::Legacy);
}


TEST_F(ConfiguradorKSPTest, ProviderConfigurationProgramOfTheInstallationStarts)
{
    auto runner = std::make_shared<Qor::Test::RecordingRunner>();
    Qor::Platform::ProcessRunner::replace(runner);
    ConfiguradorKSP::registerProvider();
    ConfiguradorKSP::unregisterProvider();
    // Taken out before the check, since the runner is static state; the local pointer still gives
    // access to what was recorded.
    Qor::Platform::ProcessRunner::replace(nullptr);
    const std::string programa = Qor::Test::TestStore::installFolder() + "/vudIvaKspConfig";
    // started is one flat list, so each call contributes the program and its single argument, in
    // the order of the calls.
    const std::vector<std::string> elevado{programa, "/register", programa, "/unregister"};
    EXPECT_EQ(runner->started, elevado);
}
