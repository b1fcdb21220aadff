#pragma once

#include "TestPkcs12.h"
#include "TestPki.h"

#include <Qor/Platform/CertificateContext.h>
#include <Qor/Platform/KeyContainer.h>
#include <Qor/X509/QorException.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the X.509 tests share: a small hierarchy with a holder certificate, and a way to look at
// a raised QorException.
namespace X509TestSupport {

struct Pki {
    std::vector<Qor::Test::TestCertificate> cas = Qor::Test::TestPki::hierarchy(1, "X509 CA");
    Qor::Test::TestCertificate leaf = Qor::Test::TestPki::issue(cas.back(), [] {
        Qor::Test::CertSpec perfil;
        perfil.subject = {{"O", "Qor Teste"}, {"CN", "Cliente TLS"}};
        perfil.serialHex = "1001";
        return perfil;
    }());
};

inline const Pki& pki()
{
    static const Pki instance;
    return instance;
}

inline std::unique_ptr<std::vector<unsigned char>> bytes(const std::vector<unsigned char>& v)
{
    return std::make_unique<std::vector<unsigned char>>(v);
}

// The exception an action raised, if it raised one of the library.
inline std::optional<Qor::X509::QorException> raised(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Qor::X509::QorException& e) {
        return e;
    }
    return std::nullopt;
}

// A platform context of the holder certificate with the given properties.
inline std::shared_ptr<const Qor::Platform::CertificateContext>
context(const Qor::Platform::CertificateProperties& properties = {})
{
    return Qor::Platform::CertificateContext::fromDer(pki().leaf.der(), properties);
}

inline std::shared_ptr<const Qor::Platform::PrivateKey> leafKey()
{
    return Qor::Platform::PrivateKey::fromPem(pki().leaf.key().privatePem());
}

// Key-provider information naming a container of this machine's provider.
inline Qor::Platform::KeyProviderInfo boundTo(const std::string& container,
                                              Qor::Platform::KeyScope scope = Qor::Platform::KeyScope::User)
{
    return Qor::Platform::KeyProviderInfo{container, Qor::Platform::KeyContainer::PROVIDER_NAME,
                                          Qor::Platform::KeyContainer::PROVIDER_TYPE_RSA_FULL,
                                          Qor::Platform::KeyContainer::KEY_SPEC_EXCHANGE, scope};
}

inline std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace X509TestSupport
