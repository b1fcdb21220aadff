/*
 * Builds PKCS#12 files from one shared test hierarchy and checks what Pkcs12Importer::import makes
 * of them. A good file becomes a store whose leaf has its key in memory or, with persistKeys, in a
 * key container; a bad one raises a Pkcs12ImportError. Tests of good files look the leaf up in the
 * store by thumbprint and inspect its properties, while refusals go through failureOf, which turns
 * the exception's kind into a comparable value.
 */
#include "ScopedEnv.h"
#include <Raised.h>
#include "TestEnvironment.h"
#include "TestPkcs12.h"
#include "TestPki.h"

#include <Qor/Platform/KeyContainer.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/OpenSslContext.h>
#include <Qor/Platform/Pkcs12Importer.h>

#include <gtest/gtest.h>

#include <openssl/provider.h>

#include <cstdlib>
#include <filesystem>

using Qor::Platform::CertificateContext;
using Qor::Platform::KeyContainer;
using Qor::Platform::KeyScope;
using Qor::Platform::Pkcs12ImportError;
using Qor::Platform::Pkcs12Importer;
using Qor::Platform::Pkcs12ImportOptions;
using Qor::Test::CertSpec;
using Qor::Test::Pkcs12Spec;
using Qor::Test::TestCertificate;
using Qor::Test::TestKey;
using Qor::Test::TestPki;
using Kind = Pkcs12ImportError::Kind;

namespace {

// The order of the members matters: they are initialised as declared, and the leaf's initialiser
// signs with cas.back(), so cas has to come first.
struct Pki {
    std::vector<TestCertificate> cas = TestPki::hierarchy(2, "Importer CA");
    TestCertificate leaf = TestPki::issue(cas.back(), [] {
        CertSpec perfil;
        perfil.subject = {{"CN", "Titular"}};
        perfil.serialHex = "42";
        return perfil;
    }());
};

const Pki& pki()
{
    // Built on the first call and then reused, so a thumbprint taken from pki() matches a file
    // made from it elsewhere in the same process.
    static const Pki instance;
    return instance;
}

// An empty result means that the import went through; the store it returned is dropped, so this
// suits only checks on the outcome.
std::optional<Kind> failureOf(const std::vector<unsigned char>& bytes, const std::optional<std::string>& password,
                              const Pkcs12ImportOptions& options = {})
{
    return Qor::Test::raised<Pkcs12ImportError>([&] { Pkcs12Importer::import(bytes, password, options); },
                                                [](const Pkcs12ImportError& e) { return e.kind(); });
}

std::string thumbprintOf(const TestCertificate& cert)
{
    return CertificateContext::fromDer(cert.der())->thumbprint();
}

} // namespace

TEST(Pkcs12ImporterTest, ModernAndLegacyFilesOpenWithTheirWholeContents)
{
    // An EXPECT rather than an ASSERT: the modern pass of the loop is still worth running when the
    // legacy ciphers are missing.
    EXPECT_TRUE(Qor::Platform::OpenSslContext::legacyAvailable());
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "modern");
        Pkcs12Spec perfil;
        perfil.legacy = legacy;
        perfil.friendlyName = "Meu certificado";
        perfil.extra = pki().cas;
        const auto store = Pkcs12Importer::import(Qor::Test::makePkcs12(pki().leaf, perfil), std::string("senha"), {});

        const auto certificates = store->certificates();
        // The leaf plus the two authorities passed as extra: 1 + 2 = 3.
        ASSERT_EQ(certificates.size(), 3u);
        const auto leaf = store->find(thumbprintOf(pki().leaf));
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(leaf->properties().friendlyName, "Meu certificado");
        ASSERT_NE(leaf->properties().memoryKey, nullptr);
        // A key being present is not enough; it has to be the one whose public half is in this
        // certificate.
        EXPECT_TRUE(leaf->properties().memoryKey->matchesCertificate(leaf->der()));
        EXPECT_FALSE(leaf->properties().keyProvider);
        for (const auto& ca : pki().cas) {
            const auto found = store->find(thumbprintOf(ca));
            ASSERT_NE(found, nullptr);
            // The file carries a key for the leaf alone, so an authority with a key would mean it
            // was attached to the wrong certificate.
            EXPECT_EQ(found->properties().memoryKey, nullptr);
        }
    }
    // The legacy ciphers came from a library context of our own: the host process's default
    // context is as it was.
    EXPECT_FALSE(OSSL_PROVIDER_available(nullptr, "legacy"));
}

TEST(Pkcs12ImporterTest, AnAccentedPasswordIsTakenAsUtf8)
{
    Pkcs12Spec perfil;
    // Byte escapes keep the password independent of the source file's encoding. A hex escape takes
    // in every hex digit that follows, so a digit or a letter from a to f typed right after one
    // would change the byte.
    perfil.password = "a\xC3\xA7\xC3\xA3o-\xE2\x82\xAC";
    for (bool legacy : {false, true}) {
        perfil.legacy = legacy;
        const auto bytes = Qor::Test::makePkcs12(pki().leaf, perfil);
        EXPECT_EQ(Pkcs12Importer::import(bytes, perfil.password, {})->certificates().size(), 1u);
        // A plain ASCII lookalike has to be refused, which shows that accents are not stripped on
        // the way to the key derivation.
        EXPECT_EQ(failureOf(bytes, std::string("acao-E")), Kind::WrongPassword);
    }
}

TEST(Pkcs12ImporterTest, PersistedKeysGoToANewContainerNamedByTheCertificate)
{
    // Other containers may exist already, so the test compares against this count plus one instead
    // of a fixed number.
    const auto before = KeyContainer::list(KeyScope::User).size();
    Pkcs12ImportOptions options;
    options.persistKeys = true;
    const auto store = Pkcs12Importer::import(Qor::Test::makePkcs12(pki().leaf), std::string("senha"), options);
    const auto leaf = store->find(thumbprintOf(pki().leaf));
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->properties().memoryKey, nullptr);
    ASSERT_TRUE(leaf->properties().keyProvider);
    const auto& info = *leaf->properties().keyProvider;
    EXPECT_EQ(info.providerName, KeyContainer::PROVIDER_NAME);
    EXPECT_EQ(info.scope, KeyScope::User);
    // Opening the container by its name shows that the key was really stored and that the
    // properties point to it.
    EXPECT_TRUE(KeyContainer::open(info.containerName, KeyScope::User)->privateKey()->matchesCertificate(leaf->der()));
    EXPECT_EQ(KeyContainer::list(KeyScope::User).size(), before + 1);
    // Comes last because the open and the count above still need the container.
    KeyContainer::remove(info.containerName, KeyScope::User);
}

TEST(Pkcs12ImporterTest, FailuresFallIntoTheirCategories)
{
    const auto modern = Qor::Test::makePkcs12(pki().leaf);
    Pkcs12Spec legacySpec;
    legacySpec.legacy = true;
    const auto legacy = Qor::Test::makePkcs12(pki().leaf, legacySpec);
    // Half a file fails even with the right password: its outer DER length announces more bytes
    // than are left.
    std::vector<unsigned char> truncated(modern.begin(), modern.begin() + modern.size() / 2);
    std::vector<unsigned char> flipped = modern;
    // XOR with 0xFF inverts all eight bits, so the byte is sure to change, for example 0x30 to
    // 0xCF. What the middle byte belongs to depends on the encoding, so the check at the end
    // accepts any kind of failure.
    flipped[flipped.size() / 2] ^= 0xFF;
    // Only the scope is set. Keys stay in memory by default, and that combined with the machine
    // scope is what the importer refuses.
    Pkcs12ImportOptions machineInMemory;
    machineInMemory.scope = KeyScope::Machine;

    struct Case {
        const char* name;
        // Points at the vectors above, which must outlive the table.
        const std::vector<unsigned char>* bytes;
        std::optional<std::string> password;
        Pkcs12ImportOptions options;
        std::optional<Kind> expected;
    };
    const std::vector<unsigned char> garbage{'n', 'o', 't', ' ', 'p', '1', '2'};
    const std::vector<unsigned char> empty;
    // The last row is the control: the same modern file opens with the right password, so the
    // refusals above it come from what each row changes.
    const Case cases[] = {
        {"wrong password", &modern, std::string("errada"), {}, Kind::WrongPassword},
        {"wrong password, legacy", &legacy, std::string("errada"), {}, Kind::WrongPassword},
        {"no password for a protected file", &modern, std::nullopt, {}, Kind::WrongPassword},
        {"not PKCS#12", &garbage, std::string("senha"), {}, Kind::BadData},
        {"no bytes", &empty, std::string("senha"), {}, Kind::BadData},
        {"truncated", &truncated, std::string("senha"), {}, Kind::BadData},
        {"memory keys of the machine", &modern, std::string("senha"), machineInMemory, Kind::InvalidParameter},
        {"right password", &modern, std::string("senha"), {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(*c.bytes, c.password, c.options), c.expected);
    }
    // A damaged byte fails the integrity check or the decoding, never silently.
    EXPECT_TRUE(failureOf(flipped, std::string("senha")).has_value());
}

TEST(Pkcs12ImporterTest, AFileWithoutPasswordOpensWithNoneOrAnEmptyOne)
{
    Pkcs12Spec perfil;
    perfil.password = "";
    const auto bytes = Qor::Test::makePkcs12(pki().leaf, perfil);
    for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const auto store = Pkcs12Importer::import(bytes, password, {});
        ASSERT_EQ(store->certificates().size(), 1u);
        EXPECT_NE(store->certificates()[0]->properties().memoryKey, nullptr);
    }
    EXPECT_EQ(failureOf(bytes, std::string("senha")), Kind::WrongPassword);
}

TEST(Pkcs12ImporterTest, AContainerThatCannotBeWrittenIsAnInternalError)
{
    // The user's container folder is taken by a file: no container can be made there.
    const std::string data = Qor::Test::TestEnvironment::current().root() + "/blocked-data";
    std::filesystem::create_directories(data + "/keyhub-platform");
    Qor::Test::writeFile(data + "/keyhub-platform/key-containers", "in the way");
    // Set once the obstacle is in place and kept until the test ends, so the import looks for its
    // container folder under the blocked path.
    Qor::Test::ScopedEnv env("XDG_DATA_HOME", data);
    Pkcs12ImportOptions options;
    options.persistKeys = true;
    const auto failure = failureOf(Qor::Test::makePkcs12(pki().leaf), std::string("senha"), options);
    // File and password are good here, so the storage failure must not be reported as bad data or
    // a wrong password.
    EXPECT_EQ(failure, Kind::InternalError);
}
