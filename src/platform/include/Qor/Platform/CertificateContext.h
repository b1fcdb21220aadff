#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/KeyContainer.h>
#include <Qor/Platform/PrivateKey.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Qor::Platform {

// What a store keeps beside a certificate's bytes.
struct KEYHUB_API CertificateProperties {
    std::string friendlyName;
    // The key container that holds the private key, when the certificate is bound to one.
    std::optional<KeyProviderInfo> keyProvider;
    // A private key held with the certificate in memory only (what a PKCS#12 import gives when
    // the keys are not persisted). Never written to disk.
    std::shared_ptr<const PrivateKey> memoryKey;
    // Whether that key may be exported again.
    bool memoryKeyExportable = true;
};

// One certificate with its properties: the stand-in of a certificate context. The bytes and the
// decoded fields never change; the properties of this object can be set, and a store keeps them
// when the context is added to it (or through CertificateStore::setProperties). A context that
// a store hands out is a copy: changing it does not change the store.
class KEYHUB_API CertificateContext {
public:
    // Whole seconds in 64 bits: a clock of nanoseconds ends in 2262, before many validities do
    // (9999-12-31 is the usual "no expiry"). Compare with the current time cast to seconds.
    using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

    // Throws PlatformError (EINVAL) when the bytes are not one DER certificate.
    static std::shared_ptr<CertificateContext> fromDer(const std::vector<unsigned char>& der,
                                                       CertificateProperties properties = {});
    // The first certificate of a PEM text. Throws PlatformError (EINVAL).
    static std::shared_ptr<CertificateContext> fromPem(const std::string& pem);

    std::shared_ptr<CertificateContext> copy() const;

    const std::vector<unsigned char>& der() const noexcept { return der_; }
    // SHA-1 of the DER bytes, in upper-case hexadecimal: the certificate's name in a store.
    const std::string& thumbprint() const noexcept { return thumbprint_; }
    // Simple display names: the common name, else the organisational unit, the organisation,
    // the e-mail address, else the first attribute of the name.
    const std::string& subjectName() const noexcept { return subjectName_; }
    const std::string& issuerName() const noexcept { return issuerName_; }
    // The subject and issuer as one line, "CN=..., O=..." (RFC 2253 order).
    const std::string& subject() const noexcept { return subject_; }
    const std::string& issuer() const noexcept { return issuer_; }
    // The serial number in upper-case hexadecimal, as encoded (leading zero bytes dropped).
    const std::string& serialNumber() const noexcept { return serialNumber_; }
    Time notBefore() const noexcept { return notBefore_; }
    Time notAfter() const noexcept { return notAfter_; }

    const CertificateProperties& properties() const noexcept { return properties_; }
    void setProperties(CertificateProperties properties) { properties_ = std::move(properties); }
    void setFriendlyName(const std::string& name) { properties_.friendlyName = name; }
    void setKeyProvider(std::optional<KeyProviderInfo> info) { properties_.keyProvider = std::move(info); }
    void setMemoryKey(std::shared_ptr<const PrivateKey> key, bool exportable = true)
    {
        properties_.memoryKey = std::move(key);
        properties_.memoryKeyExportable = exportable;
    }

private:
    CertificateContext() = default;

    std::vector<unsigned char> der_;
    std::string thumbprint_;
    std::string subjectName_;
    std::string issuerName_;
    std::string subject_;
    std::string issuer_;
    std::string serialNumber_;
    Time notBefore_{};
    Time notAfter_{};
    CertificateProperties properties_;
};

} // namespace Qor::Platform
