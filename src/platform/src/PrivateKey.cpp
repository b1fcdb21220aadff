/*
 * Loads a private key from PEM or PKCS#8 DER, writes it back in either form and tests it against a
 * certificate. Both loaders hand a fresh EVP_PKEY to the constructor, and the object owns it until
 * its destructor runs. Each method that calls OpenSSL opens a Section first. A failed parse or
 * encoding clears OpenSSL's error queue, so that no stale entry misleads a later call, and then
 * throws PlatformError with EINVAL.
 */
#include <Qor/Platform/OpenSslContext.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/PrivateKey.h>
#include <Qor/Platform/OpenSsl.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>

namespace Qor::Platform {

namespace {

using BioPtr = OpenSsl::Ptr<BIO>;

// The data pointer leads into the BIO's own buffer, so the text must be copied out before the BIO
// is freed; an empty BIO gives an empty string.
std::string drain(BIO* bio)
{
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

// Takes over the caller's reference without adding one, so the caller must not free the key
// afterwards. Null is refused, which lets the other methods use key_ unchecked.
PrivateKey::PrivateKey(EVP_PKEY* key) : key_(key)
{
    if (!key_)
        throw PlatformError(EINVAL, "no private key");
}

PrivateKey::~PrivateKey()
{
    const Qor::Platform::OpenSsl::Section openSsl;
    EVP_PKEY_free(key_);
}

std::shared_ptr<PrivateKey> PrivateKey::fromPem(const std::string& pem, const std::optional<std::string>& password)
{
    // Declared before the BIO so that it is destroyed after it: the BIO is then freed while the
    // section is still open.
    const Qor::Platform::OpenSsl::Section openSsl;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        throw PlatformError(ENOMEM, "cannot allocate a memory buffer");
    // With no callback, OpenSSL takes the user data as the pass phrase; an empty one is passed
    // as such so that an encrypted key never falls back to a terminal prompt.
    const std::string pass = password.value_or(std::string());
    EVP_PKEY* key = PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, nullptr, const_cast<char*>(pass.c_str()),
                                               OpenSslContext::withLegacy(), nullptr);
    if (!key) {
        ERR_clear_error();
        throw PlatformError(EINVAL, "not a readable PEM private key");
    }
    return std::make_shared<PrivateKey>(key);
}

std::shared_ptr<PrivateKey> PrivateKey::fromPkcs8Der(const std::vector<unsigned char>& der)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    const unsigned char* p = der.data();
    // The decoder advances the pointer it is given, hence the separate p. The key does not depend
    // on p8, which is freed on both paths; freeing null does nothing.
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY* key = p8 ? EVP_PKCS82PKEY_ex(p8, OpenSslContext::withLegacy(), nullptr) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (!key) {
        ERR_clear_error();
        throw PlatformError(EINVAL, "not a PKCS#8 private key");
    }
    return std::make_shared<PrivateKey>(key);
}

std::vector<unsigned char> PrivateKey::toPkcs8Der() const
{
    const Qor::Platform::OpenSsl::Section openSsl;
    const OpenSsl::Ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key_));
    if (!p8) {
        ERR_clear_error();
        throw PlatformError(EINVAL, "the private key cannot be encoded");
    }
    // Not OpenSsl::der: the encoding of a private key is wiped when freed.
    unsigned char* out = nullptr;
    // With out null, the encoder allocates the buffer itself and returns its length, so the buffer
    // has to be freed here once copied.
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out);
    if (n <= 0) {
        ERR_clear_error();
        throw PlatformError(EINVAL, "the private key cannot be encoded");
    }
    std::vector<unsigned char> der(out, out + n);
    OPENSSL_clear_free(out, static_cast<std::size_t>(n));
    return der;
}

std::string PrivateKey::toPem() const
{
    const Qor::Platform::OpenSsl::Section openSsl;
    BioPtr bio(BIO_new(BIO_s_secmem()));
    // No cipher is given, so the PEM text comes out unencrypted.
    if (!bio || !PEM_write_bio_PKCS8PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr)) {
        ERR_clear_error();
        throw PlatformError(EINVAL, "the private key cannot be encoded");
    }
    return drain(bio.get());
}

bool PrivateKey::matchesCertificate(const std::vector<unsigned char>& certificateDer) const
{
    const Qor::Platform::OpenSsl::Section openSsl;
    const unsigned char* p = certificateDer.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size()));
    if (!cert) {
        ERR_clear_error();
        return false;
    }
    // A mismatch also queues an OpenSSL error, so the queue is cleared whatever the answer. A
    // certificate that cannot be parsed counts as no match rather than throwing.
    const bool match = X509_check_private_key(cert, key_) == 1;
    X509_free(cert);
    ERR_clear_error();
    return match;
}

} // namespace Qor::Platform
