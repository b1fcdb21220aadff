/*
 * Exercises the UtilCrypt calls that open or delete a key container by name, read a certificate's
 * provider information and get its private key. Failures are compared through expectRaised with
 * the matching Mensagens entry and the function that raised it, since one call can fail at
 * different points. Containers are created under new names in the user's scope, and each is gone
 * by the end of its test.
 */
#include "X509TestSupport.h"

#include <Qor/Platform/KeyContainer.h>
#include <Qor/X509/UtilCrypt.h>

using namespace X509TestSupport;
using Qor::Platform::CertificateProperties;
using Qor::Platform::KeyContainer;
using Qor::Platform::KeyScope;
using Qor::X509::UtilCrypt;
namespace Mensagens = Qor::X509::Mensagens;

namespace {

const std::uint32_t RSA_FULL = KeyContainer::PROVIDER_TYPE_RSA_FULL;

// A failed ASSERT_TRUE leaves only this helper, and the calling test goes on.
void expectRaised(const std::function<void()>& action, const Qor::X509::Mensagem& expected, const char* function)
{
    const auto e = raised(action);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->key(), expected.chave);
    EXPECT_EQ(e->code(), expected.codigo);
    EXPECT_STREQ(e->what(), expected.texto);
    EXPECT_EQ(e->function(), function);
}

} // namespace

TEST(UtilCryptTest, AcquireOpensAContainerOrFallsBackToAHandleWithoutKey)
{
    const std::string name = KeyContainer::newName();
    KeyContainer::create(name, KeyScope::User, leafKey());
    const auto opened = UtilCrypt::cryptAcquireContext(name, RSA_FULL, UtilCrypt::ACQUIRE_DEFAULT);
    ASSERT_NE(opened->getHCryptProv()->privateKey(), nullptr);
    EXPECT_TRUE(opened->getHCryptProv()->privateKey()->matchesCertificate(pki().leaf.der()));

    // A name never created and an empty one both give a handle whose key is null, so a handle
    // alone does not prove that the container exists.
    for (const std::string& missing : {KeyContainer::newName(), std::string()}) {
        const auto fallback = UtilCrypt::cryptAcquireContext(missing, RSA_FULL, UtilCrypt::ACQUIRE_DEFAULT);
        ASSERT_NE(fallback->getHCryptProv(), nullptr);
        EXPECT_EQ(fallback->getHCryptProv()->privateKey(), nullptr);
    }
    // The machine's containers are another set.
    const auto machine = UtilCrypt::cryptAcquireContext(name, RSA_FULL, UtilCrypt::ACQUIRE_MACHINE_KEYSET);
    EXPECT_EQ(machine->getHCryptProv()->privateKey(), nullptr);
    KeyContainer::remove(name, KeyScope::User);
}

TEST(UtilCryptTest, DeletionLeavesNoHandleAndNeverReachesAnUnnamedContainer)
{
    const std::string name = KeyContainer::newName();
    KeyContainer::create(name, KeyScope::User, leafKey());
    // Taken after the creation, so this list includes `name` itself; the erase below relies on
    // finding it.
    const auto others = sorted(KeyContainer::list(KeyScope::User));

    // Even a deletion that succeeds raises: it yields no handle, and the handle's own check
    // refuses that. The exception alone does not mean that the container is still there.
    expectRaised([&] { UtilCrypt::cryptAcquireContext(name, RSA_FULL, UtilCrypt::ACQUIRE_DELETE_KEYSET); },
                 Mensagens::CRYPT_CRYPTOGRAPHIC_SERVICE_PROVIDER_NULL,
                 "Qor::X509::UtilCryptHCryptProv::isHCryptProvValid");
    EXPECT_FALSE(KeyContainer::exists(name, KeyScope::User));

    // With the container gone, the acquisition itself fails, under another entry and function than
    // the first time. An empty name fails likewise, without the fallback that the default mode
    // gives.
    expectRaised([&] { UtilCrypt::cryptAcquireContext(name, RSA_FULL, UtilCrypt::ACQUIRE_DELETE_KEYSET); },
                 Mensagens::CRYPT_CRYPTOGRAPHIC_SERVICE_PROVIDER_ACQUIRE, "Qor::X509::UtilCrypt::cryptAcquireContext");
    expectRaised([&] { UtilCrypt::cryptAcquireContext("", RSA_FULL, UtilCrypt::ACQUIRE_DELETE_KEYSET); },
                 Mensagens::CRYPT_CRYPTOGRAPHIC_SERVICE_PROVIDER_ACQUIRE, "Qor::X509::UtilCrypt::cryptAcquireContext");
    auto remaining = others;
    remaining.erase(std::find(remaining.begin(), remaining.end(), name));
    EXPECT_EQ(sorted(KeyContainer::list(KeyScope::User)), remaining);
}

TEST(UtilCryptTest, MissingPropertiesAndKeysRaiseTheirEntries)
{
    expectRaised([] { UtilCrypt::certGetCertificateContextProperty(context()); },
                 Mensagens::CRYPT_CRYPTOGRAPHIC_MESSAGE_GET_PARAM,
                 "Qor::X509::UtilCrypt::certGetCertificateContextProperty");
    expectRaised([] { UtilCrypt::acquireCertificatePrivateKey(context()); }, Mensagens::CERTIFICATE_FIND_PRIVATE_KEY,
                 "Qor::X509::UtilCrypt::acquireCertificatePrivateKey");

    CertificateProperties properties;
    // No container is created under this name: the property is read back whole all the same, and
    // only acquiring the key fails, with the same entry as for a certificate without provider
    // information.
    properties.keyProvider = boundTo("{some-container}", KeyScope::Machine);
    const auto info = UtilCrypt::certGetCertificateContextProperty(context(properties));
    EXPECT_EQ(*info, *properties.keyProvider);
    expectRaised([&] { UtilCrypt::acquireCertificatePrivateKey(context(properties)); },
                 Mensagens::CERTIFICATE_FIND_PRIVATE_KEY, "Qor::X509::UtilCrypt::acquireCertificatePrivateKey");
}
