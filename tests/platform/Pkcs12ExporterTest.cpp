/*
 * Exercises PKCS#12 export of certificate stores, covering both what the written file contains and
 * when the export is refused. Each test binds one shared certificate to a key container, or
 * deliberately leaves that link broken, puts it in a memory store and exports it. Results are
 * judged from a text dump of the file, by importing it again, or by the kind of error thrown. Key
 * containers are created under user scope, outside the stores, so each test that creates one
 * removes it at the end.
 */
#include "TestEnvironment.h"
#include "TestPkcs12.h"
#include "TestPki.h"

#include <Qor/Platform/CertificateStore.h>
#include <Qor/Platform/KeyContainer.h>
#include <Qor/Platform/Pkcs12Exporter.h>
#include <Qor/Platform/Pkcs12Importer.h>

#include <gtest/gtest.h>

#include <optional>

using Qor::Platform::CertificateContext;
using Qor::Platform::CertificateStore;
using Qor::Platform::KeyContainer;
using Qor::Platform::KeyProviderInfo;
using Qor::Platform::KeyScope;
using Qor::Platform::Pkcs12ExportError;
using Qor::Platform::Pkcs12Exporter;
using Qor::Platform::Pkcs12ExportOptions;
using Qor::Platform::Pkcs12Importer;
using Qor::Platform::Pkcs12ImportOptions;
using Qor::Platform::PrivateKey;
using Qor::Test::CertSpec;
using Qor::Test::TestCertificate;
using Qor::Test::TestPki;
using Kind = Pkcs12ExportError::Kind;

namespace {

// Built on the first call and then shared, so every test sees the same DER bytes, thumbprint and
// key. A container filled from this key therefore matches any context made from this certificate.
const TestCertificate& leaf()
{
    static const TestCertificate cert = [] {
        CertSpec perfil;
        perfil.subject = {{"CN", "Exportado"}};
        perfil.serialHex = "0B";
        return TestPki::selfSigned(perfil, Qor::Test::TestKey::cached());
    }();
    return cert;
}

std::shared_ptr<CertificateStore> storeWith(const std::shared_ptr<CertificateContext>& cert)
{
    auto store = CertificateStore::openMemory();
    store->add(*cert, CertificateStore::AddMode::New);
    return store;
}

// Only records the names on a new certificate context; it neither creates nor looks up the
// container. A caller that wants the key to be found must create the container itself.
std::shared_ptr<CertificateContext> boundTo(const std::string& container, const std::string& provider)
{
    KeyProviderInfo info;
    info.containerName = container;
    info.providerName = provider;
    info.providerType = 1;
    info.keySpec = 2;
    auto cert = CertificateContext::fromDer(leaf().der());
    cert->setKeyProvider(info);
    return cert;
}

// Returns nullopt when the export succeeds. Empty output is recorded as a test failure but still
// yields nullopt, and any other exception type passes through to the test.
std::optional<Kind> failureOf(const CertificateStore& store, const Pkcs12ExportOptions& options = {})
{
    try {
        const auto bytes = Pkcs12Exporter::exportStore(store, "senha", options);
        EXPECT_FALSE(bytes.empty());
    } catch (const Pkcs12ExportError& e) {
        return e.kind();
    }
    return std::nullopt;
}

} // namespace

TEST(Pkcs12ExporterTest, ExportReadsBackWithOpensslAndTheImporter)
{
    const std::string name = KeyContainer::newName();
    KeyContainer::create(name, KeyScope::User,
                         PrivateKey::fromPem(leaf().key().privatePem()));
    auto cert = boundTo(name, KeyContainer::PROVIDER_NAME);
    cert->setFriendlyName("Meu certificado");

    // The escapes are the two UTF-8 bytes of é, so the password goes beyond ASCII. The dump and
    // the import below must use the same bytes.
    const auto pfx = Pkcs12Exporter::exportStore(*storeWith(cert), "s\xC3\xA9nha");
    ASSERT_FALSE(pfx.empty());

    const std::string info = Qor::Test::pkcs12Info(pfx, "s\xC3\xA9nha");
    // These are literal substring matches, so spacing and case in the dump matter. On a mismatch
    // the whole dump is printed.
    EXPECT_NE(info.find("MAC: sha256"), std::string::npos) << info;
    EXPECT_NE(info.find("AES-256-CBC"), std::string::npos) << info;
    EXPECT_NE(info.find("Shrouded Keybag"), std::string::npos) << info;
    EXPECT_NE(info.find("friendlyName: Meu certificado"), std::string::npos) << info;
    EXPECT_NE(info.find("subject=CN = Exportado"), std::string::npos) << info;

    const auto back = Pkcs12Importer::import(pfx, std::string("s\xC3\xA9nha"), {});
    const auto found = back->find(cert->thumbprint());
    // Fatal checks, because the lines after them dereference these pointers.
    ASSERT_NE(found, nullptr);
    ASSERT_NE(found->properties().memoryKey, nullptr);
    EXPECT_TRUE(found->properties().memoryKey->matchesCertificate(leaf().der()));
    KeyContainer::remove(name, KeyScope::User);
}

TEST(Pkcs12ExporterTest, KeysThatMayNotLeaveAreRefusedAndTheFlagIsKept)
{
    const std::string name = KeyContainer::newName();
    // The final false makes the key non-exportable, which the next line confirms before the export
    // relies on it.
    KeyContainer::create(name, KeyScope::User, PrivateKey::fromPem(leaf().key().privatePem()), false);
    EXPECT_FALSE(KeyContainer::open(name, KeyScope::User)->isExportable());
    const auto store = storeWith(boundTo(name, KeyContainer::PROVIDER_NAME));
    EXPECT_EQ(failureOf(*store), Kind::NotExportable);

    // Without the report flag the certificate goes alone.
    Pkcs12ExportOptions quiet;
    quiet.reportNotExportable = false;
    const auto pfx = Pkcs12Exporter::exportStore(*store, "senha", quiet);
    EXPECT_EQ(Qor::Test::pkcs12Info(pfx, "senha").find("Shrouded Keybag"), std::string::npos);
    KeyContainer::remove(name, KeyScope::User);

    // An import that says so makes keys that stay.
    Pkcs12ImportOptions locked;
    locked.exportable = false;
    const auto imported = Pkcs12Importer::import(Qor::Test::makePkcs12(leaf()), std::string("senha"), locked);
    EXPECT_EQ(failureOf(*imported), Kind::NotExportable);
    // The same file imported with default options exports without error, so the refusal above
    // comes from the exportable option and not from importing as such.
    EXPECT_EQ(failureOf(*Pkcs12Importer::import(Qor::Test::makePkcs12(leaf()), std::string("senha"), {})),
              std::nullopt);
}

TEST(Pkcs12ExporterTest, CertificatesWithoutAKeyHereAreReported)
{
    struct Case {
        const char* name;
        std::shared_ptr<CertificateContext> cert;
    };
    const std::string existing = KeyContainer::newName();
    // Holds the certificate's real key, so in the last case only the provider name can cause the
    // refusal.
    KeyContainer::create(existing, KeyScope::User, PrivateKey::fromPem(leaf().key().privatePem()));
    const Case cases[] = {
        {"no key-provider information", CertificateContext::fromDer(leaf().der())},
        {"a container that does not exist", boundTo(KeyContainer::newName(), KeyContainer::PROVIDER_NAME)},
        // Another provider's container is not ours, even where a container of that name exists.
        {"an outside provider", boundTo(existing, "Outside Key Storage Provider")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(*storeWith(c.cert)), Kind::NoPrivateKey) << c.name;
        Pkcs12ExportOptions certificatesOnly;
        certificatesOnly.reportNoPrivateKey = false;
        // With reporting off, the same certificate must export without error and give non-empty
        // output.
        EXPECT_EQ(failureOf(*storeWith(c.cert), certificatesOnly), std::nullopt) << c.name;
    }
    // Removed only after the loop, since the outside provider case needs the container to exist.
    KeyContainer::remove(existing, KeyScope::User);
}
