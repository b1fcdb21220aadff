#pragma once

#include <Qor/Export.h>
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
// Every call into OpenSSL is made inside a ForkHandlers::Section: OpenSSL holds process-wide
// locks of its own for moments (its tables of algorithms, its random source, its records of
// threads and of objects' extra data), and a child forked while another thread held one would
// wait for it for ever. A function that calls into OpenSSL opens one at its start
// (OpenSsl::Section); the helpers below open their own, out of line, so that none of them passes
// for the Section of the function that uses it. scripts/check-fork-sections lists, from the built
// libraries, every function that calls into OpenSSL without opening one.
namespace Qor::Platform::OpenSsl {

// A fork's Section, for a function's calls into OpenSSL.
using Section = ForkHandlers::Section;

// Frees the object inside a Section, with the type's own free function.
#define QOR_OPENSSL_TYPES(X)                                                                     \
    X(ASN1_INTEGER, ASN1_INTEGER_free)                                                           \
    X(BIGNUM, BN_free)                                                                           \
    X(BIO, BIO_free_all)                                                                         \
    X(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)                                                       \
    X(EVP_MD_CTX, EVP_MD_CTX_free)                                                               \
    X(EVP_PKEY, EVP_PKEY_free)                                                                   \
    X(EVP_PKEY_CTX, EVP_PKEY_CTX_free)                                                           \
    X(PKCS12, PKCS12_free)                                                                       \
    X(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free)                                             \
    X(X509, X509_free)                                                                           \
    X(X509_NAME, X509_NAME_free)                                                                 \
    X(X509_REQ, X509_REQ_free)                                                                   \
    X(stack_st_PKCS7, liberaSafes)                                                               \
    X(stack_st_PKCS12_SAFEBAG, liberaBags)
#define QOR_OPENSSL_RELEASE(TYPE, FREE) KEYHUB_API void release(::TYPE* p) noexcept;
QOR_OPENSSL_TYPES(QOR_OPENSSL_RELEASE)
#undef QOR_OPENSSL_RELEASE

// Owning pointers: OpenSsl::Ptr<X509> frees with release (X509_free), and so on for each type
// above; a PKCS#12 file's stacks of safes and of bags with their contents.
template <typename T>
struct Free {
    void operator()(T* p) const noexcept { release(p); }
};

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
[[gnu::noinline]] std::vector<unsigned char> der(int (*i2d)(const T*, unsigned char**), const T* object)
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
// the thread's error queue before stays there. Inside the function's Section.
class KEYHUB_API ErrorScope {
public:
    ErrorScope();
    ~ErrorScope();
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;
};

} // namespace Qor::Platform::OpenSsl
