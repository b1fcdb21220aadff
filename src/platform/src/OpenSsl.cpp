/*
 * Frees OpenSSL objects through one release() overload per listed type, and keeps errors raised
 * within a scope from staying in OpenSSL's error queue.
 */
#include <Qor/Platform/OpenSsl.h>

namespace Qor::Platform::OpenSsl {

namespace {

void liberaSafes(STACK_OF(PKCS7) * s)
{
    // Frees the elements together with the stack; sk_PKCS7_free would release the stack alone.
    sk_PKCS7_pop_free(s, PKCS7_free);
}

void liberaBags(STACK_OF(PKCS12_SAFEBAG) * s)
{
    sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
}

} // namespace

#define QOR_OPENSSL_RELEASE(TYPE, FREE)                                                          \
    void release(::TYPE* p) noexcept                                                             \
    {                                                                                            \
        const Section openSsl;                                                                   \
        FREE(p);                                                                                 \
    }
QOR_OPENSSL_TYPES(QOR_OPENSSL_RELEASE)
#undef QOR_OPENSSL_RELEASE

ErrorScope::ErrorScope()
{
    const Section openSsl;
    ERR_set_mark();
}

ErrorScope::~ErrorScope()
{
    const Section openSsl;
    // Drops the errors queued since the constructor's mark and keeps the older ones.
    ERR_pop_to_mark();
}

} // namespace Qor::Platform::OpenSsl
