#include "X509TestSupport.h"

#include <Qor/Platform/KeyContainer.h>
#include <Qor/X509/CertificateIcpBrasil.h>
#include <Qor/X509/ProviderWrapper.h>

using namespace X509TestSupport;
using Qor::Platform::CertificateProperties;
using Qor::Platform::KeyContainer;
using Qor::Platform::KeyScope;
using Qor::X509::Certificate;
using Qor::X509::CertificateIcpBrasil;
namespace Mensagens = Qor::X509::Mensagens;

TEST(CertificateTest, ANullContextIsRefused)
{
    const auto e = raised([] { CertificateIcpBrasil certificate(nullptr); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), -10008);
    EXPECT_STREQ(e->what(), "Certificado digital nulo.");
    EXPECT_EQ(e->function(), "Qor::X509::Certificate::isPcCertContextValid");
}

TEST(CertificateTest, ValidityIsTheContextsOwn)
{
    const auto ctx = context();
    const Certificate certificate(ctx);
    EXPECT_EQ(certificate.getPcCertContext(), ctx);
    EXPECT_EQ(certificate.getNotBefore(), ctx->notBefore());
    EXPECT_EQ(certificate.getNotAfter(), ctx->notAfter());
}

TEST(CertificateTest, APrivateKeyCountsOnlyWhenItCanBeOpened)
{
    const std::string existing = KeyContainer::newName();
    KeyContainer::create(existing, KeyScope::User, leafKey());
    const std::string machine = KeyContainer::newName();
    KeyContainer::create(machine, KeyScope::Machine, leafKey());

    struct Case {
        const char* name;
        CertificateProperties properties;
        bool hasKey;
        bool callerFrees;
    };
    auto props = [](std::optional<Qor::Platform::KeyProviderInfo> info,
                    std::shared_ptr<const Qor::Platform::PrivateKey> key) {
        CertificateProperties p;
        p.keyProvider = std::move(info);
        p.memoryKey = std::move(key);
        return p;
    };
    const Case cases[] = {
        {"no key property", props(std::nullopt, nullptr), false, false},
        {"a container that no longer exists", props(boundTo(KeyContainer::newName()), nullptr), false, false},
        {"a container without a name", props(boundTo(""), nullptr), false, false},
        {"an existing container", props(boundTo(existing), nullptr), true, true},
        {"a container of the machine", props(boundTo(machine, KeyScope::Machine), nullptr), true, true},
        {"the user's container named for the machine", props(boundTo(existing, KeyScope::Machine), nullptr), false,
         false},
        {"a key kept in memory", props(std::nullopt, leafKey()), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CertificateIcpBrasil certificate(context(c.properties));
        EXPECT_EQ(certificate.hasAssociatedPrivateKey(), c.hasKey);
        const auto key = certificate.getPrivateKey();
        ASSERT_EQ(key != nullptr, c.hasKey);
        if (key) {
            EXPECT_EQ(key->isCallerFreeProv(), c.callerFrees);
            EXPECT_TRUE(key->getKey()->matchesCertificate(pki().leaf.der()));
        }
    }
    KeyContainer::remove(existing, KeyScope::User);
    KeyContainer::remove(machine, KeyScope::Machine);
}
