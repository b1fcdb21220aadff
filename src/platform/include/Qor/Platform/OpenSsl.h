#pragma once

#include <Qor/Platform/ForkHandlers.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

// Small helpers over OpenSSL objects, used by every area that holds them.
//
// Every call into OpenSSL is made inside a ForkHandlers::Section (these helpers open their
// own): OpenSSL holds process-wide locks of its own for moments (its tables of algorithms, its
// random source, its records of threads and of objects' extra data), and a child forked while
// another thread held one would wait for it for ever. scripts/check-fork-sections lists, from
// the built libraries, every function that calls into OpenSSL without opening one.
namespace Qor::Platform::OpenSsl {

// A fork's Section, for calls into OpenSSL that no ErrorScope encloses.
using Section = ForkHandlers::Section;

// Owning pointers: OpenSsl::Ptr<X509> frees with X509_free, and so on for each type below.
template <typename T>
struct Free;

#define QOR_OPENSSL_FREE(TYPE, FREE)                                                             \
    template <>                                                                                  \
    struct Free<::TYPE> {                                                                        \
        void operator()(::TYPE* p) const noexcept                                                \
        {                                                                                        \
            const Section openSsl;                                                 \
            FREE(p);                                                                             \
        }                                                                                        \
    };
QOR_OPENSSL_FREE(ASN1_INTEGER, ASN1_INTEGER_free)
QOR_OPENSSL_FREE(BIGNUM, BN_free)
QOR_OPENSSL_FREE(BIO, BIO_free_all)
QOR_OPENSSL_FREE(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)
QOR_OPENSSL_FREE(EVP_MD_CTX, EVP_MD_CTX_free)
QOR_OPENSSL_FREE(EVP_PKEY, EVP_PKEY_free)
QOR_OPENSSL_FREE(EVP_PKEY_CTX, EVP_PKEY_CTX_free)
QOR_OPENSSL_FREE(PKCS12, PKCS12_free)
QOR_OPENSSL_FREE(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free)
QOR_OPENSSL_FREE(X509, X509_free)
QOR_OPENSSL_FREE(X509_NAME, X509_NAME_free)
QOR_OPENSSL_FREE(X509_REQ, X509_REQ_free)
#undef QOR_OPENSSL_FREE

template <typename T>
using Ptr = std::unique_ptr<T, Free<T>>;

// Shared ownership of an object that is never changed after it was read: copies of the
// holder share it instead of encoding and decoding it again.
template <typename T>
std::shared_ptr<T> shared(T* object)
{
    return std::shared_ptr<T>(object, Free<T>());
}

// The DER encoding of an object through its i2d function; empty when it cannot be encoded
// (what that pushed on the error queue is taken off again).
template <typename T>
std::vector<unsigned char> der(int (*i2d)(const T*, unsigned char**), const T* object)
{
    if (!object)
        return {};
    const Section openSsl;
    ERR_set_mark();
    unsigned char* bytes = nullptr;
    const int size = i2d(object, &bytes);
    std::vector<unsigned char> out;
    if (size > 0)
        out.assign(bytes, bytes + size);
    OPENSSL_free(bytes);
    ERR_pop_to_mark();
    return out;
}

// Decoding outside input may push errors even when it succeeds (a key inside a certificate
// that does not decode); they are taken off when the scope ends, and what the host had on
// the thread's error queue before stays there. The scope is a fork's Section as well, for the
// calls it encloses.
class ErrorScope {
public:
    ErrorScope() { ERR_set_mark(); }
    ~ErrorScope() { ERR_pop_to_mark(); }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;

private:
    const Section openSsl_;
};

} // namespace Qor::Platform::OpenSsl
