#include <Qor/Platform/OpenSsl.h>

namespace Qor::Platform::OpenSsl {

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
    ERR_pop_to_mark();
}

} // namespace Qor::Platform::OpenSsl
