/*
 * Tests the Store and Certificate wrappers over the platform's certificate stores.
 * StoreFactory::from turns a location and a type into an open Store, which hands out Certificate
 * objects, and these reach their private key through the key provider information in their
 * context. Much of this is about what is remembered: a filled certificate list and an acquired key
 * are kept, while missing provider information is looked up again. Failures are checked by
 * exception type and, in several places, by message or log line.
 */
#include "ScopedEnv.h"
#include "LogCapture.h"
#include "TestPki.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/KSP/Certificate.h>
#include <Qor/KMS/KSP/Excecoes.h>
#include <Qor/KMS/KSP/Store.h>
#include <Qor/KMS/KSP/StoreFactory.h>
#include <Qor/Platform/KeyContainer.h>
#include <Qor/Platform/PrivateKey.h>

#include <gtest/gtest.h>

#include <filesystem>

using Qor::KMS::KSP::Certificate;
using Qor::KMS::KSP::ExcecaoKSP;
using Qor::KMS::KSP::ExcecaoKSPCertJaExiste;
using Qor::KMS::KSP::Store;
using Qor::KMS::KSP::StoreFactory;
using Qor::Platform::CertificateContext;
using Qor::Platform::CertificateStore;
using Qor::Platform::KeyContainer;
using Qor::Platform::KeyProviderInfo;
using Qor::Platform::KeyScope;
using Qor::Platform::PrivateKey;
using Qor::Test::CertSpec;
using Qor::Test::ScopedEnv;
using Qor::Test::LogCapture;
using Qor::Test::TestKey;
using Qor::Test::TestPki;

namespace {

// Self-signed, so issuer equals subject, and the serial is fixed unless given: two calls with the
// same cn yield certificates with the same issuer and serial even when notBefore differs. notAfter
// is the instant that the last test formats.
std::shared_ptr<CertificateContext> contexto(const std::string& cn, const std::string& notBefore = "20240101000000Z",
                                             const std::string& serial = "01")
{
    CertSpec perfil;
    perfil.subject = {{"O", "Emissor"}, {"CN", cn}};
    perfil.serialHex = serial;
    perfil.notBefore = notBefore;
    perfil.notAfter = "20300305140700Z";
    return CertificateContext::fromDer(TestPki::selfSigned(perfil, TestKey::cached()).der());
}

std::shared_ptr<Certificate> certificado(const std::string& cn)
{
    return std::make_shared<Certificate>(contexto(cn));
}

// An empty result means that nothing was thrown, which is why the table of
// SystemStoresOpenByLocationAndType marks a successful opening with an empty text.
std::string mensagemDe(const std::function<void()>& acao)
{
    try {
        acao();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(KspStoreTest, SystemStoresOpenByLocationAndType)
{
    struct Caso {
        // Plain int, so that rows can hold values the factory must refuse; they are cast to the
        // enums only at the call.
        int local;
        int tipo;
        const char* erro; // empty: opens
    };
    // The location is checked before the type: the row {4, 8} is wrong in both and reports the
    // location.
    const Caso casos[] = {
        {Store::My, Store::CurrentUser, ""},
        {Store::CA, Store::CurrentUser, ""},
        {Store::Root, Store::LocalMachine, ""},
        {Store::Trust, Store::LocalMachine, ""},
        {4, Store::CurrentUser, "StoreFactory::from systemStore location"},
        {4, 8, "StoreFactory::from systemStore location"},
        {Store::My, 8, "StoreFactory::from systemStore desconhecido"},
        {Store::My, -1, "StoreFactory::from systemStore desconhecido"},
        // Group-policy, service and enterprise stores do not exist on this machine.
        {Store::My, Store::CurrentUserGroupPolicy, "StoreFactory::from hCertStore == NULL"},
        {Store::My, Store::Users, "StoreFactory::from hCertStore == NULL"},
    };
    for (const Caso& c : casos) {
        const std::string erro = mensagemDe([&] {
            auto store = StoreFactory::from(static_cast<Store::StoreLocations>(c.local),
                                            static_cast<Store::SystemStoreTypes>(c.tipo));
            EXPECT_NE(store->getHCertStore(), nullptr);
        });
        EXPECT_EQ(erro, c.erro) << c.local << "/" << c.tipo;
    }
    // The user's MY store is the folder other processes of the user see.
    EXPECT_TRUE(std::filesystem::is_directory(CertificateStore::folder("MY", CertificateStore::Location::CurrentUser)));
    EXPECT_THROW(Store(nullptr), ExcecaoKSP);
}

TEST(KspStoreTest, AddRefusesWhatTheStoreHoldsAndTheListIsReadOnce)
{
    auto store = StoreFactory::from(Store::CA, Store::CurrentUser);
    // The user's CA store is shared with other tests, so whatever it holds is removed first; the
    // counts below depend on it.
    for (const auto& c : store->getHCertStore()->certificates())
        store->getHCertStore()->remove(c->thumbprint());
    // This empty result is not kept: after the first successful add, the same object returns one
    // certificate. That filled list is the one that then stays at one although a second
    // certificate is added.
    EXPECT_TRUE(store->getCertificates().empty());

    const auto antigo = std::make_shared<Certificate>(contexto("Mesmo", "20240101000000Z"));
    const auto novo = std::make_shared<Certificate>(contexto("Mesmo", "20250101000000Z"));
    store->add(novo);
    // The same copy, and an older one with the same issuer and serial, are refused.
    for (const auto& c : {novo, antigo}) {
        try {
            store->add(c);
            ADD_FAILURE() << "added twice";
        } catch (const ExcecaoKSPCertJaExiste& e) {
            EXPECT_EQ(e.message(), "Certificado já existe no repositório.");
            EXPECT_EQ(e.key(), "ksp.erro.certJaExiste");
            EXPECT_EQ(e.code(), 0);
        }
    }
    EXPECT_THROW(store->add(nullptr), ExcecaoKSP);

    ASSERT_EQ(store->getCertificates().size(), 1u);
    store->add(certificado("Outro"));
    // The list read first stays until it is read again.
    EXPECT_EQ(store->getCertificates().size(), 1u);
    EXPECT_EQ(StoreFactory::from(Store::CA, Store::CurrentUser)->getCertificates().size(), 2u);

    // A certificate outlives the store it came from.
    std::shared_ptr<Certificate> sobrevivente = store->getCertificates().front();
    store.reset();
    // getSubjectName gives the CN, although the subject begins with O; the issuer has the same
    // name because the certificate is self-signed.
    EXPECT_EQ(sobrevivente->getSubjectName(), "Mesmo");
    EXPECT_EQ(sobrevivente->getIssuerName(), "Mesmo");
    EXPECT_EQ(sobrevivente->derEnconded(), novo->derEnconded());
}

TEST(KspStoreTest, KeyProviderInformationIsReadOnDemand)
{
    auto semInfo = certificado("Sem vinculo");
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::KSP::Certificate::loadContainerInfo"));
    EXPECT_EQ(semInfo->getContainerName(), "");
    EXPECT_EQ(semInfo->getProviderName(), "");
    // Logged on every call, as nothing is remembered.
    EXPECT_EQ(log->lines(), (std::vector<std::string>(2, "loadContainerInfo() CertGetCertificateContextProperty 1 2")));
    log->detach();

    auto ctx = contexto("Com vinculo");
    KeyProviderInfo info;
    info.containerName = "uuid-1";
    info.providerName = "Outside Provider";
    info.providerType = 1;
    info.keySpec = 2;
    ctx->setKeyProvider(info);
    Certificate vinculado(ctx);
    EXPECT_EQ(vinculado.getContainerName(), "uuid-1");
    EXPECT_EQ(vinculado.getProviderName(), "Outside Provider");
    // An outside provider is not loaded here: its key cannot be reached.
    EXPECT_THROW(vinculado.getKeyProvider(), Qor::ExcecaoSistema);
    EXPECT_THROW(vinculado.isPrivateKeyExportable(), Qor::ExcecaoSistema);

    EXPECT_THROW(Certificate(nullptr), ExcecaoKSP);
    // The throw itself is checked just above, so this block needs no failure branch and looks only
    // at the message.
    try {
        Certificate vazio(nullptr);
    } catch (const ExcecaoKSP& e) {
        EXPECT_EQ(e.message(), "Contexto de certificado inválido");
    }
}

TEST(KspStoreTest, PrivateKeyHandlesAndExportability)
{
    const auto chave = PrivateKey::fromPem(TestKey::cached().privatePem());
    for (bool exportavel : {true, false}) {
        const std::string nome = KeyContainer::newName();
        KeyContainer::create(nome, KeyScope::User, chave, exportavel);
        // contexto certifies TestKey::cached(), the same key that was just put in the container,
        // so certificate and private key belong together.
        auto ctx = contexto("Chave local");
        KeyProviderInfo info;
        info.containerName = nome;
        info.providerName = KeyContainer::PROVIDER_NAME;
        info.keySpec = KeyContainer::KEY_SPEC_SIGNATURE;
        ctx->setKeyProvider(info);
        Certificate c(ctx);
        const auto provider = c.getKeyProvider();
        ASSERT_NE(provider, nullptr);
        EXPECT_EQ(provider->keySpec, KeyContainer::KEY_SPEC_SIGNATURE);
        EXPECT_EQ(provider->callerFreeProv, 1u);
        // Acquired once.
        EXPECT_EQ(c.getKeyProvider(), provider);
        EXPECT_EQ(c.getKeyPair(), c.getKeyPair());
        // Must follow the flag given to KeyContainer::create, which is what the two rounds vary.
        EXPECT_EQ(c.isPrivateKeyExportable(), exportavel);
        KeyContainer::remove(nome, KeyScope::User);
    }
    Poco::AutoPtr<LogCapture> log(new LogCapture("getUserKey"));
    // A null provider is both logged and thrown, so the log is read after the exception.
    EXPECT_THROW(getUserKey(nullptr), ExcecaoKSP);
    EXPECT_EQ(log->lines(), std::vector<std::string>{"getUserKey() provider is NULL"});
    log->detach();
}

TEST(KspStoreTest, EndOfValidityInLocalTime)
{
    // 5 March 2030, 14:07 UTC.
    Certificate c(contexto("Validade"));
    // From 14:07 UTC, three hours back gives 11:07 the same day and fourteen hours ahead gives
    // 04:07 the next, so the date has to be converted along with the time.
    const std::pair<const char*, const char*> casos[] = {
        {"UTC", "05/03/2030 14:07"},
        {"America/Sao_Paulo", "05/03/2030 11:07"},
        {"Pacific/Kiritimati", "06/03/2030 04:07"},
    };
    // One certificate object serves all the zones, so the text has to be worked out on each call;
    // a remembered one would fail from the second row on.
    for (const auto& [tz, texto] : casos) {
        ScopedEnv fuso("TZ", tz);
        EXPECT_EQ(c.getFormatedStringNotAfter(), texto) << tz;
    }
}
