/*
 * Exercises a certificate store laid over a platform store: what it refuses, when it reads its
 * list of certificates, and what becomes of the key containers when it ends. The tests work on
 * in-memory platform stores, but the key containers exist apart from the store objects and outlast
 * them. Each test therefore has to see its own container gone, either through the code it
 * exercises or by removing it itself.
 */
#include "X509TestSupport.h"

#include <Qor/Platform/CertificateStore.h>
#include <Qor/Platform/KeyContainer.h>
#include <Qor/X509/CertificateIcpBrasil.h>
#include <Qor/X509/StorePkcs12.h>

using namespace X509TestSupport;
using Qor::Platform::CertificateContext;
using Qor::Platform::CertificateProperties;
using Qor::Platform::CertificateStore;
using Qor::Platform::KeyContainer;
using Qor::Platform::KeyScope;
using Qor::X509::CertificateIcpBrasil;
using Qor::X509::Store;
using Qor::X509::StorePkcs12;

namespace {

// A memory store holding the holder certificate bound to a new container, and the CA.
std::shared_ptr<CertificateStore> storeWithContainer(std::string& container, KeyScope scope = KeyScope::User)
{
    // Handed back through the reference, so that the caller can still look the container up once
    // the store is gone.
    container = KeyContainer::newName();
    KeyContainer::create(container, scope, leafKey());
    CertificateProperties properties;
    properties.keyProvider = boundTo(container, scope);
    auto store = CertificateStore::openMemory();
    // The holder goes in before the CA: the tests take getCertificates()[0] as the certificate
    // bound to the container.
    store->add(*context(properties), CertificateStore::AddMode::New);
    store->add(*CertificateContext::fromDer(pki().cas.back().der()), CertificateStore::AddMode::New);
    return store;
}

} // namespace

TEST(StoreTest, ANullStoreIsRefused)
{
    const auto e = raised([] { StorePkcs12 store(nullptr, 0); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), -10501);
    // The accented letter is compared as the single byte F3; the escape ends there because "r" is
    // no hexadecimal digit.
    EXPECT_STREQ(e->what(), "Reposit\xF3rio nulo.");
    EXPECT_EQ(e->function(), "Qor::X509::Store::isHCertStoreValid");
}

TEST(StoreTest, CertificatesAreReadOnFirstUseAndAnEmptyStoreIsReadAgain)
{
    auto platform = CertificateStore::openMemory();
    StorePkcs12 store(platform, 0);
    EXPECT_TRUE(store.getCertificates().empty());
    // Reading an empty store twice shows that an empty result is not kept: the certificate added
    // next is found without calling enumerateCertificates.
    EXPECT_TRUE(store.getCertificates().empty());

    platform->add(*context(), CertificateStore::AddMode::New);
    ASSERT_EQ(store.getCertificates().size(), 1u);
    platform->add(*CertificateContext::fromDer(pki().cas.back().der()), CertificateStore::AddMode::New);
    EXPECT_EQ(store.getCertificates().size(), 1u); // kept once read
    // Reading again replaces the list instead of adding to it: one certificate becomes two, not
    // three.
    store.enumerateCertificates();
    ASSERT_EQ(store.getCertificates().size(), 2u);
    EXPECT_EQ(store.getCertificates()[0]->getPcCertContext()->der(), pki().leaf.der());
    EXPECT_EQ(store.getCertificates()[1]->getPcCertContext()->der(), pki().cas.back().der());
    for (const auto& cert : store.getCertificates())
        EXPECT_NE(dynamic_cast<CertificateIcpBrasil*>(cert.get()), nullptr);
}

TEST(StoreTest, AStoreWithFlagOneDeletesItsContainersWhenItEnds)
{
    struct Case {
        int flag;
        KeyScope scope;
        bool deleted;
    };
    // Only the exact value 1 deletes, in either scope. The 2 would catch a test for nonzero, and
    // the -1 a test of the lowest bit.
    const Case cases[] = {{1, KeyScope::User, true}, {1, KeyScope::Machine, true}, {0, KeyScope::User, false},
                          {2, KeyScope::User, false}, {-1, KeyScope::User, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("flag " + std::to_string(c.flag));
        std::string container;
        std::shared_ptr<Qor::X509::Certificate> kept;
        {
            // The inner block ends the store before the checks below, while `kept` still shares
            // the certificate.
            StorePkcs12 store(storeWithContainer(container, c.scope), c.flag);
            kept = store.getCertificates()[0];
        }
        EXPECT_EQ(KeyContainer::exists(container, c.scope), !c.deleted);
        // The certificate outlives its store.
        EXPECT_EQ(kept->getPcCertContext()->der(), pki().leaf.der());
        if (!c.deleted)
            KeyContainer::remove(container, c.scope);
    }
}

TEST(StoreTest, AContainerAlreadyGoneEndsSilently)
{
    std::string container;
    auto store = std::make_unique<StorePkcs12>(storeWithContainer(container), 1);
    ASSERT_TRUE(store->getCertificates()[0]->hasAssociatedPrivateKey());
    KeyContainer::remove(container, KeyScope::User);
    // With flag 1 the store still tries to delete the container removed just above, and must bear
    // its absence.
    EXPECT_NO_THROW(store.reset());
    EXPECT_NO_THROW(Store::removeKeyContainer(std::make_shared<CertificateIcpBrasil>(context())));
}

TEST(StoreTest, RemoveKeyContainerNeedsACertificateAndANamedContainer)
{
    const auto e = raised([] { Store::removeKeyContainer(nullptr); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), -10008);
    EXPECT_EQ(e->function(), "Qor::X509::Store::removeKeyContainer");

    // A certificate that names no container (its key held in memory) touches no container.
    const std::string bystander = KeyContainer::newName();
    KeyContainer::create(bystander, KeyScope::User, leafKey());
    const auto before = sorted(KeyContainer::list(KeyScope::User));
    CertificateProperties unnamed;
    // Provider information with an empty container name, against none at all in memoryOnly; both
    // certificates do have a key, so its absence is not what spares the containers.
    unnamed.keyProvider = boundTo("");
    unnamed.memoryKey = leafKey();
    CertificateProperties memoryOnly;
    memoryOnly.memoryKey = leafKey();
    for (const auto& properties : {unnamed, memoryOnly}) {
        const auto certificate = std::make_shared<CertificateIcpBrasil>(context(properties));
        ASSERT_TRUE(certificate->hasAssociatedPrivateKey());
        EXPECT_NO_THROW(Store::removeKeyContainer(certificate));
        EXPECT_EQ(sorted(KeyContainer::list(KeyScope::User)), before);
    }

    CertificateProperties named;
    named.keyProvider = boundTo(bystander);
    // The same container goes once a certificate names it, which also cleans up after the test.
    Store::removeKeyContainer(std::make_shared<CertificateIcpBrasil>(context(named)));
    EXPECT_FALSE(KeyContainer::exists(bystander, KeyScope::User));
}
