// Code written as a change might add it, which the class checks must reject (tests/CMakeLists.txt
// runs them on this library and expects each member named); never loaded by anything.

#include <Qor/Platform/ForkHandlers.h>

#include <openssl/evp.h>

#include <cstdlib>

using Qor::Platform::ForkHandlers;

namespace {

char* g_cache = nullptr;

// Freed at the process's exit as a static object's destructor would be.
__attribute__((destructor)) void freeCacheAtExit()
{
    std::free(g_cache);
}

} // namespace

namespace ClassCheckFixture {

char* cache()
{
    if (g_cache == nullptr)
        g_cache = static_cast<char*>(std::malloc(64));
    return g_cache;
}

int digestSizeAfterItsSection(const EVP_MD* md)
{
    {
        const ForkHandlers::Section section;
        cache();
    }
    return EVP_MD_get_size(md);
}

int digestSizeInsideItsSection(const EVP_MD* md, bool early)
{
    const ForkHandlers::Section section;
    if (early)
        return 0;
    return EVP_MD_get_size(md);
}

// The call through the pointer may come from anywhere, in a section or not.
using Deleter = void (*)(EVP_MD_CTX*);
Deleter contextDeleter()
{
    return &EVP_MD_CTX_free;
}

// As is a call through a table that holds the pointer.
extern const Deleter contextDeleters[];
const Deleter contextDeleters[] = {&EVP_MD_CTX_free, nullptr};

void freeContext(EVP_MD_CTX* context, int kind)
{
    if (contextDeleters[kind] != nullptr)
        contextDeleters[kind](context);
}

} // namespace ClassCheckFixture
