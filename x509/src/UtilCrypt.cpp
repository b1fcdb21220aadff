#include <Qor/Platform/OpenSsl.h>
#include <Qor/Platform/OpenSslContext.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/X509/QorException.h>
#include <Qor/X509/UtilCrypt.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cerrno>
#include <stdexcept>

namespace Qor::X509 {

using Qor::Platform::KeyContainer;
using Qor::Platform::KeyScope;
using Qor::Platform::PlatformError;
namespace OpenSsl = Qor::Platform::OpenSsl;

namespace {

struct StackFree {
    // The stack only: its certificate is owned elsewhere.
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using BioPtr = OpenSsl::Ptr<BIO>;

// A memory buffer holding the text; nothing written (an empty text) is a failure. A secret
// goes to the secure heap, which is wiped when freed.
BioPtr textBio(const std::string& text, bool secret = false)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    BioPtr bio(BIO_new(secret ? BIO_s_secmem() : BIO_s_mem()));
    if (!bio || text.empty() || BIO_write(bio.get(), text.data(), static_cast<int>(text.size())) <= 0)
        return nullptr;
    return bio;
}

} // namespace

std::shared_ptr<ProviderWrapper> UtilCrypt::acquireCertificatePrivateKey(const CertContext& pcCertContext)
{
    if (pcCertContext) {
        try {
            auto handle = KeyContainer::forCertificate(*pcCertContext);
            // A key kept with the certificate belongs to it: the caller does not release it.
            if (!handle->isPersistent())
                return std::make_shared<ProviderWrapper>(handle, KeyContainer::KEY_SPEC_EXCHANGE, false);
            return std::make_shared<ProviderWrapper>(handle, pcCertContext->properties().keyProvider->keySpec, true);
        } catch (const PlatformError&) {
            // reported below as a key that cannot be found
        }
    }
    QOR_X509_THROW("Qor::X509::UtilCrypt::acquireCertificatePrivateKey", Mensagens::CERTIFICATE_FIND_PRIVATE_KEY);
}

std::shared_ptr<Qor::Platform::KeyProviderInfo>
UtilCrypt::certGetCertificateContextProperty(const CertContext& pcCertContext)
{
    if (!pcCertContext || !pcCertContext->properties().keyProvider)
        QOR_X509_THROW("Qor::X509::UtilCrypt::certGetCertificateContextProperty",
                       Mensagens::CRYPT_CRYPTOGRAPHIC_MESSAGE_GET_PARAM);
    return std::make_shared<Qor::Platform::KeyProviderInfo>(*pcCertContext->properties().keyProvider);
}

std::shared_ptr<UtilCryptHCryptProv> UtilCrypt::cryptAcquireContext(const std::string& container,
                                                                    std::uint32_t /*provType*/, std::uint32_t flags)
{
    // This machine has one software provider, so every provider type addresses its containers.
    const KeyScope scope = (flags & ACQUIRE_MACHINE_KEYSET) ? KeyScope::Machine : KeyScope::User;
    std::shared_ptr<KeyContainer> handle;
    try {
        if (flags & ACQUIRE_DELETE_KEYSET)
            KeyContainer::remove(container, scope);
        else if (flags & ACQUIRE_VERIFY_CONTEXT)
            handle = KeyContainer::transient(nullptr);
        else
            handle = KeyContainer::open(container, scope);
    } catch (const PlatformError& e) {
        // A missing (or unnamed) container is the "bad key set" case; there is no default
        // container here, so a deletion without a name fails instead of reaching one.
        const bool badKeyset = e.code() == ENOENT || e.code() == EINVAL;
        if ((flags & ACQUIRE_DELETE_KEYSET) || !badKeyset)
            QOR_X509_THROW("Qor::X509::UtilCrypt::cryptAcquireContext",
                           Mensagens::CRYPT_CRYPTOGRAPHIC_SERVICE_PROVIDER_ACQUIRE);
        handle = KeyContainer::transient(nullptr);
    }
    return std::make_shared<UtilCryptHCryptProv>(handle);
}

std::unique_ptr<std::vector<unsigned char>> UtilCrypt::pemToPkcs12(const std::string& certificatePem,
                                                                   const std::string& privateKeyPem,
                                                                   const std::string& password,
                                                                   const std::string& caCertificatePem)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    OSSL_LIB_CTX* ctx = Qor::Platform::OpenSslContext::withLegacy();

    BioPtr keyBio = textBio(privateKeyPem, true);
    if (!keyBio)
        throw std::exception();
    OpenSsl::Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey_ex(
        keyBio.get(), nullptr, nullptr, const_cast<char*>(password.c_str()), ctx, nullptr));
    if (!key) {
        ERR_clear_error();
        throw std::runtime_error("Error loading certificate private key content.");
    }

    BioPtr certBio = textBio(certificatePem);
    if (!certBio)
        throw std::runtime_error("Error writing certificate.");
    OpenSsl::Ptr<::X509> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        ERR_clear_error();
        throw std::runtime_error("Error loading cert into memory.\n");
    }

    // The CA list comes from the CA text; without one the structure carries no CA list.
    OpenSsl::Ptr<::X509> caCert;
    if (!caCertificatePem.empty()) {
        BioPtr caBio = textBio(caCertificatePem);
        if (!caBio)
            throw std::exception();
        caCert.reset(PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr));
        if (!caCert) {
            ERR_clear_error();
            throw std::runtime_error("Error loading CA certificate into memory.");
        }
    }
    std::unique_ptr<STACK_OF(X509), StackFree> caList(sk_X509_new_null());
    if (!caList)
        throw std::runtime_error("Error creating STACK_OF(X509) structure.\n");
    if (caCert && !sk_X509_push(caList.get(), caCert.get()))
        throw std::runtime_error("Error creating STACK_OF(X509) structure.\n");

    // Zero algorithms and counts: the library's defaults apply.
    OpenSsl::Ptr<PKCS12> p12(PKCS12_create_ex(password.c_str(), "p12Converted", key.get(),
                                                             cert.get(), caList.get(), 0, 0, 0, 0, 0, ctx, nullptr));
    if (!p12) {
        ERR_clear_error();
        throw std::runtime_error("Error generating a valid PKCS12 certificate.\n");
    }

    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || i2d_PKCS12_bio(out.get(), p12.get()) < 1) {
        ERR_clear_error();
        throw std::runtime_error("Error writing PKCS12 certificate.");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    auto bytes = std::make_unique<std::vector<unsigned char>>();
    if (size > 0)
        bytes->assign(reinterpret_cast<unsigned char*>(data), reinterpret_cast<unsigned char*>(data) + size);
    return bytes;
}

} // namespace Qor::X509
