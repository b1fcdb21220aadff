#include <Qor/Platform/OpenSsl.h>
#include <Qor/Platform/OpenSslContext.h>
#include <Qor/Platform/PlatformError.h>

#include <openssl/err.h>
#include <openssl/provider.h>

#include <cerrno>

namespace Qor::Platform {

namespace {

struct LegacyContext {
    OSSL_LIB_CTX* ctx = nullptr;
    bool legacy = false;

    LegacyContext()
    {
        // Its own, though made inside instance()'s: a compiler may keep the constructor apart.
        const Qor::Platform::OpenSsl::Section openSsl;
        ctx = OSSL_LIB_CTX_new();
        if (!ctx)
            return;
        // Naming a provider explicitly turns off the implicit default one, so load both.
        if (!OSSL_PROVIDER_load(ctx, "default")) {
            ERR_clear_error();
            OSSL_LIB_CTX_free(ctx);
            ctx = nullptr;
            return;
        }
        legacy = OSSL_PROVIDER_load(ctx, "legacy") != nullptr;
        // A missing module leaves its reason queued; it must not surface in an unrelated call.
        ERR_clear_error();
    }
    // Deliberately never freed: objects decoded in it may outlive static destruction order.
};

const LegacyContext& instance()
{
    const Qor::Platform::OpenSsl::Section openSsl;
    static const LegacyContext context;
    return context;
}

} // namespace

OSSL_LIB_CTX* OpenSslContext::withLegacy()
{
    OSSL_LIB_CTX* ctx = instance().ctx;
    if (!ctx)
        throw PlatformError(ENOSYS, "OpenSSL library context with the default provider unavailable");
    return ctx;
}

bool OpenSslContext::legacyAvailable()
{
    return instance().legacy;
}

bool OpenSslContext::loadLegacyIntoProcess()
{
    const Qor::Platform::OpenSsl::Section openSsl;
    // Naming a provider turns off the implicit default one: both are loaded, once, and kept for
    // the life of the process (held here, so that they stay reachable).
    static OSSL_PROVIDER* const padrao = OSSL_PROVIDER_load(nullptr, "default");
    static OSSL_PROVIDER* const legado = OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
    return padrao != nullptr && legado != nullptr;
}

} // namespace Qor::Platform
