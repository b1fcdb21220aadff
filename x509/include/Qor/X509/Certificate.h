#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/CertificateContext.h>

#include <memory>
#include <string>
#include <vector>

namespace Qor::X509 {

class ProviderWrapper;

// The certificate context of the platform, shared by the store it came from and every object
// that holds it.
using CertContext = std::shared_ptr<const Qor::Platform::CertificateContext>;

// One certificate of a store, and the question whether its private key can be reached here.
class KEYHUB_API Certificate {
public:
    using Time = Qor::Platform::CertificateContext::Time;

    // Raises "certificate.null" for no context and "certificate.decode" for a context without
    // certificate bytes.
    explicit Certificate(const CertContext& pcCertContext);
    virtual ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    const CertContext& getPcCertContext() const noexcept { return pcCertContext; }
    Time getNotBefore() const noexcept { return notBefore; }
    Time getNotAfter() const noexcept { return notAfter; }

    // The private key, or empty when it cannot be reached.
    std::shared_ptr<ProviderWrapper> getPrivateKey() const;
    // Whether the certificate names a key and that key can be opened now. Never throws.
    bool hasAssociatedPrivateKey() const;

private:
    static const CertContext& isPcCertContextValid(const CertContext& pcCertContext);

    // What the certificate decoders would keep; this system decodes none of it.
    struct ConteudoDecodificado {
        std::vector<unsigned char> authorityKeyIdentifier;
        std::vector<unsigned char> subjectKeyIdentifier;
        std::vector<std::string> keyUsage;
        std::vector<std::string> extendedKeyUsage;
        std::vector<std::string> subjectAlternativeName;
        std::string distinguishedName;
        std::string publicKeyInfo;
        bool basicConstraintsCa = false;
    };

    CertContext pcCertContext;
    Time notBefore;
    Time notAfter;
    ConteudoDecodificado conteudo;
};

} // namespace Qor::X509
