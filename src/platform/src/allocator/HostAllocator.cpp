// The first dependency of a library loaded with DeepBindLibrary, and nowhere else: deep binding
// would bind that library's malloc and free to the C library's own, while the C library itself
// (strdup, getline, realpath...) allocates with whatever the host put in front of it (a browser
// exports its own allocator). Every allocation function here goes back to the host's, so memory
// freed anywhere was allocated by the same allocator.

#include <dlfcn.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
}

namespace {

// The host's definition of the function: the first in the scope of the program and what it
// preloaded, where the C library's own calls find it too. The C library's, should that scope
// lead back here.
template <typename Funcao>
Funcao doHospedeiro(std::atomic<Funcao>& cache, const char* nome, Funcao propria, Funcao daLibc)
{
    Funcao f = cache.load(std::memory_order_acquire);
    if (f != nullptr)
        return f;
    void* programa = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    f = programa != nullptr ? reinterpret_cast<Funcao>(dlsym(programa, nome)) : nullptr;
    if (f == nullptr || f == propria)
        f = daLibc;
    cache.store(f, std::memory_order_release);
    return f;
}

// Typed after the C library's entry as declared above: the system's declaration carries attributes
// (malloc, alloc_size) that a template argument would drop.
#define QOR_DO_HOSPEDEIRO(nome, daLibc)                                                          \
    ([]() {                                                                                      \
        static std::atomic<decltype(&daLibc)> cache{nullptr};                                    \
        return doHospedeiro<decltype(&daLibc)>(cache, #nome, &::nome, daLibc);                   \
    }())

} // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(std::size_t n)
{
    return QOR_DO_HOSPEDEIRO(malloc, __libc_malloc)(n);
}

__attribute__((visibility("default"))) void free(void* p)
{
    QOR_DO_HOSPEDEIRO(free, __libc_free)(p);
}

__attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t tamanho)
{
    return QOR_DO_HOSPEDEIRO(calloc, __libc_calloc)(n, tamanho);
}

__attribute__((visibility("default"))) void* realloc(void* p, std::size_t n)
{
    return QOR_DO_HOSPEDEIRO(realloc, __libc_realloc)(p, n);
}

__attribute__((visibility("default"))) void* memalign(std::size_t alinhamento, std::size_t n)
{
    return QOR_DO_HOSPEDEIRO(memalign, __libc_memalign)(alinhamento, n);
}

__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alinhamento, std::size_t n)
{
    return QOR_DO_HOSPEDEIRO(aligned_alloc, __libc_memalign)(alinhamento, n);
}

__attribute__((visibility("default"))) void* valloc(std::size_t n)
{
    return QOR_DO_HOSPEDEIRO(valloc, __libc_valloc)(n);
}

__attribute__((visibility("default"))) void* pvalloc(std::size_t n)
{
    return QOR_DO_HOSPEDEIRO(pvalloc, __libc_pvalloc)(n);
}

__attribute__((visibility("default"))) int posix_memalign(void** p, std::size_t alinhamento, std::size_t n)
{
    using PosixMemalign = int (*)(void**, std::size_t, std::size_t);
    static std::atomic<PosixMemalign> cache{nullptr};
    const PosixMemalign libc = [](void** q, std::size_t a, std::size_t m) -> int {
        *q = __libc_memalign(a, m);
        return *q != nullptr || m == 0 ? 0 : 12; // ENOMEM
    };
    return doHospedeiro<PosixMemalign>(cache, "posix_memalign", &::posix_memalign, libc)(p, alinhamento, n);
}

__attribute__((visibility("default"))) std::size_t malloc_usable_size(void* p)
{
    using UsableSize = std::size_t (*)(void*);
    static std::atomic<UsableSize> cache{nullptr};
    return doHospedeiro<UsableSize>(cache, "malloc_usable_size", &::malloc_usable_size,
                                    [](void*) -> std::size_t { return 0; })(p);
}

} // extern "C"
