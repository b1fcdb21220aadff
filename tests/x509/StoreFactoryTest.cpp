#include "ScopedEnv.h"
#include "TestEnvironment.h"
#include "X509TestSupport.h"

#include <Qor/Platform/KeyContainer.h>
#include <Qor/Platform/Locations.h>
#include <Qor/X509/StoreFactory.h>
#include <Qor/X509/UtilCrypt.h>

#include <filesystem>
#include <regex>

using namespace X509TestSupport;
using Qor::Platform::KeyContainer;
using Qor::Platform::KeyScope;
using Qor::Test::Pkcs12Spec;
using Qor::X509::StoreFactory;
using Qor::X509::StorePkcs12;
namespace Mensagens = Qor::X509::Mensagens;

namespace {

std::vector<unsigned char> p12(bool legacy = false, const std::string& password = "senha")
{
    Pkcs12Spec perfil;
    perfil.legacy = legacy;
    perfil.password = password;
    perfil.extra = pki().cas;
    return Qor::Test::makePkcs12(pki().leaf, perfil);
}

std::shared_ptr<Qor::X509::Certificate> withKey(StorePkcs12& store)
{
    for (const auto& cert : store.getCertificates())
        if (cert->hasAssociatedPrivateKey())
            return cert;
    return nullptr;
}

// Points the user's (or the machine's) key-container folder at a file, so no container can be
// made there; undone when the object ends.
class BlockedContainers {
public:
    BlockedContainers(bool user, bool machine)
    {
        const std::string root = Qor::Test::TestEnvironment::current().root() + "/blocked-" + std::to_string(++count_);
        if (user) {
            std::filesystem::create_directories(root + "/data/keyhub-platform");
            Qor::Test::writeFile(root + "/data/keyhub-platform/key-containers", "");
            env_.emplace_back(std::make_unique<Qor::Test::ScopedEnv>("XDG_DATA_HOME", root + "/data"));
        }
        if (machine) {
            std::filesystem::create_directories(root + "/sys/var/lib/keyhub-platform");
            Qor::Test::writeFile(root + "/sys/var/lib/keyhub-platform/key-containers", "");
            env_.emplace_back(std::make_unique<Qor::Test::ScopedEnv>("KEYHUB_SYSROOT", root + "/sys"));
        }
    }

private:
    static inline int count_ = 0;
    std::vector<std::unique_ptr<Qor::Test::ScopedEnv>> env_;
};

} // namespace

TEST(StoreFactoryTest, AWrongPasswordRaisesItsCatalogueEntry)
{
    const auto e = raised([] { StoreFactory::fromPkcs12(bytes(p12()), "errada", 0); });
    ASSERT_TRUE(e);
    const std::string text = Mensagens::STORE_PKCS12_OPEN_INVALID_PASSWORD.texto;
    EXPECT_EQ(e->code(), -10503);
    EXPECT_EQ(e->key(), "store.pkcs12.open.invalidPassword");
    EXPECT_EQ(std::string(e->what()), text);
    EXPECT_EQ(e->function(), "Qor::X509::StoreFactory::fromPkcs12");
    EXPECT_EQ(e->file(), "StoreFactory.cpp");
    const std::string full = e->fullMessage();
    EXPECT_EQ(full.rfind(" " + text, 0), 0u) << full;
    const std::string tail = " Line: " + std::to_string(e->line());
    ASSERT_GE(full.size(), tail.size());
    EXPECT_EQ(full.substr(full.size() - tail.size()), tail);
    EXPECT_TRUE(std::regex_match(full, std::regex(".* Line: [0-9]+"))) << full;
}

TEST(StoreFactoryTest, FailuresRaiseTheirCatalogueEntries)
{
    const auto legacy = p12(true);
    const std::vector<unsigned char> garbage{'P', 'F', 'X', '?'};
    struct Case {
        const char* name;
        std::function<void()> action;
        Qor::X509::Mensagem expected;
    };
    const Case cases[] = {
        {"no bytes at all", [] { StoreFactory::fromPkcs12(nullptr, "senha", 0); }, Mensagens::FILE_DATA_NULL},
        {"empty bytes", [] { StoreFactory::fromPkcs12(bytes({}), "senha", 1); }, Mensagens::FILE_DATA_NULL},
        {"wrong password, legacy file", [&] { StoreFactory::fromPkcs12(bytes(legacy), "errada", 0); },
         Mensagens::STORE_PKCS12_OPEN_INVALID_PASSWORD},
        {"no password for a protected file", [&] { StoreFactory::fromPkcs12(bytes(legacy), "", 1); },
         Mensagens::STORE_PKCS12_OPEN_INVALID_PASSWORD},
        {"not PKCS#12", [&] { StoreFactory::fromPkcs12(bytes(garbage), "senha", 0); }, Mensagens::STORE_PKCS12_OPEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = raised(c.action);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->key(), c.expected.chave);
        EXPECT_EQ(e->code(), c.expected.codigo);
        EXPECT_STREQ(e->what(), c.expected.texto);
        EXPECT_EQ(e->function(), "Qor::X509::StoreFactory::fromPkcs12");
    }
}

TEST(StoreFactoryTest, TheFlagDecidesWhereKeysGoAndWhetherTheStoreDeletesThem)
{
    struct Case {
        int flag;
        bool legacy;
        bool containerMade;
        bool containerOutlivesStore;
    };
    const Case cases[] = {
        {0, false, false, false}, {0, true, false, false}, {1, false, true, false},
        {1, true, true, false},   {2, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("flag " + std::to_string(c.flag) + (c.legacy ? " legacy" : ""));
        const auto before = sorted(KeyContainer::list(KeyScope::User));
        auto store = StoreFactory::fromPkcs12(bytes(p12(c.legacy)), "senha", c.flag);
        EXPECT_EQ(store->getKeysPersisted(), c.flag);
        ASSERT_EQ(store->getCertificates().size(), 2u);
        const auto cert = withKey(*store);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(cert->getPcCertContext()->der(), pki().leaf.der());
        EXPECT_TRUE(cert->getPrivateKey()->getKey()->matchesCertificate(pki().leaf.der()));

        const auto during = sorted(KeyContainer::list(KeyScope::User));
        EXPECT_EQ(during.size(), before.size() + (c.containerMade ? 1 : 0));
        store.reset();
        EXPECT_EQ(sorted(KeyContainer::list(KeyScope::User)), c.containerOutlivesStore ? during : before);
        // Certificates handed out outlive their store.
        EXPECT_EQ(cert->getPcCertContext()->der(), pki().leaf.der());
        for (const auto& name : KeyContainer::list(KeyScope::User))
            if (std::find(before.begin(), before.end(), name) == before.end())
                KeyContainer::remove(name, KeyScope::User);
    }
}

TEST(StoreFactoryTest, AnEmptyPasswordIsNoPassword)
{
    const auto store = StoreFactory::fromPkcs12(bytes(p12(false, "")), "", 0);
    EXPECT_NE(withKey(*store), nullptr);
}

TEST(StoreFactoryTest, ContainersTheUserCannotKeepGoToTheMachineAndAreDeletedThere)
{
    const auto machineBefore = sorted(KeyContainer::list(KeyScope::Machine));
    {
        BlockedContainers blocked(true, false);
        auto store = StoreFactory::fromPkcs12(bytes(p12()), "senha", 1);
        EXPECT_EQ(store->getKeysPersisted(), 1);
        const auto cert = withKey(*store);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(cert->getPcCertContext()->properties().keyProvider->scope, KeyScope::Machine);
        EXPECT_EQ(KeyContainer::list(KeyScope::Machine).size(), machineBefore.size() + 1);
        store.reset();
        EXPECT_EQ(sorted(KeyContainer::list(KeyScope::Machine)), machineBefore);
    }
    {
        BlockedContainers blocked(true, true);
        const auto e = raised([] { StoreFactory::fromPkcs12(bytes(p12()), "senha", 1); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->key(), "store.pkcs12.open.internalError");
        EXPECT_EQ(e->code(), -10504);
        EXPECT_STREQ(e->what(), Mensagens::STORE_PKCS12_OPEN_INTERNAL_ERROR.texto);
    }
}

TEST(StoreFactoryTest, FromPemTakesTheCaListFromItsOwnArgument)
{
    const std::string caPem = pki().cas.back().pem();
    const auto converted = Qor::X509::UtilCrypt::pemToPkcs12(pki().leaf.pem(), pki().leaf.key().privatePem(),
                                                             "senha", caPem);
    const std::string info = Qor::Test::pkcs12Info(*converted, "senha");
    EXPECT_NE(info.find("friendlyName: p12Converted"), std::string::npos) << info;
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = info.find(what); at != std::string::npos; at = info.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("subject=O = Qor Teste, CN = Cliente TLS"), 1u) << info;
    EXPECT_EQ(count("subject=O = X509 CA, CN = X509 CA 1"), 1u) << info;

    const auto store = StoreFactory::fromPem(pki().leaf.pem(), pki().leaf.key().privatePem(), "senha", caPem, 0);
    ASSERT_EQ(store->getCertificates().size(), 2u);
    EXPECT_EQ(store->getCertificates()[0]->getPcCertContext()->properties().friendlyName, "p12Converted");
    EXPECT_TRUE(store->getCertificates()[0]->hasAssociatedPrivateKey());
    EXPECT_EQ(store->getCertificates()[1]->getPcCertContext()->der(), pki().cas.back().der());
    EXPECT_FALSE(store->getCertificates()[1]->hasAssociatedPrivateKey());

    // Without a CA text (a CA file that could not be read) the store holds the certificate alone.
    const auto alone = StoreFactory::fromPem(pki().leaf.pem(), pki().leaf.key().privatePem(), "senha", "", 1);
    ASSERT_EQ(alone->getCertificates().size(), 1u);
    EXPECT_TRUE(alone->getCertificates()[0]->hasAssociatedPrivateKey());
}

TEST(StoreFactoryTest, PemConversionFailuresNameTheirStep)
{
    const std::string cert = pki().leaf.pem();
    const std::string key = pki().leaf.key().privatePem();
    const std::string otherKey = Qor::Test::TestKey::ec().privatePem();
    struct Case {
        const char* name;
        std::string cert, key, ca;
        const char* what;
    };
    const Case cases[] = {
        {"key text that is no key", cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "",
         "Error loading certificate private key content."},
        {"the key is looked at first", "garbage", "garbage", "", "Error loading certificate private key content."},
        {"no key text", cert, "", "", "std::exception"},
        {"no certificate text", "", key, "", "Error writing certificate."},
        {"certificate text that is no certificate", "garbage", key, "", "Error loading cert into memory.\n"},
        {"CA text that is no certificate", cert, key, "garbage", "Error loading CA certificate into memory."},
        {"a key of another certificate", cert, otherKey, "", "Error generating a valid PKCS12 certificate.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = sorted(KeyContainer::list(KeyScope::User));
        try {
            StoreFactory::fromPem(c.cert, c.key, "senha", c.ca, 1);
            ADD_FAILURE() << "no failure";
        } catch (const Qor::X509::QorException& e) {
            ADD_FAILURE() << "library exception " << e.key();
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
        EXPECT_EQ(sorted(KeyContainer::list(KeyScope::User)), before);
    }
}

TEST(StoreFactoryTest, AnEncryptedPemKeyOpensWithThePassword)
{
    const std::string dir = Qor::Test::TestEnvironment::current().tmp();
    Qor::Test::writeFile(dir + "/plain.pem", pki().leaf.key().privatePem());
    ASSERT_EQ(Qor::Test::run("openssl pkey -in '" + dir + "/plain.pem' -aes256 -passout pass:segredo -out '" + dir +
                             "/encrypted.pem'"),
              0);
    const std::string encrypted = Qor::Test::readFile(dir + "/encrypted.pem");
    const auto store = StoreFactory::fromPem(pki().leaf.pem(), encrypted, "segredo", "", 0);
    EXPECT_TRUE(store->getCertificates()[0]->hasAssociatedPrivateKey());
    try {
        StoreFactory::fromPem(pki().leaf.pem(), encrypted, "errada", "", 0);
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Error loading certificate private key content.");
    }
}
