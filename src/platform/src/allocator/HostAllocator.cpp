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
#define QOR_CACHE(nome, daLibc) std::atomic<decltype(&daLibc)> g_##nome{nullptr};
#define QOR_DO_HOSPEDEIRO(nome, daLibc) doHospedeiro<decltype(&daLibc)>(g_##nome, #nome, &::nome, daLibc)

using PosixMemalign = int (*)(void**, std::size_t, std::size_t);
using UsableSize = std::size_t (*)(void*);

QOR_CACHE(malloc, __libc_malloc)
QOR_CACHE(free, __libc_free)
QOR_CACHE(calloc, __libc_calloc)
QOR_CACHE(realloc, __libc_realloc)
QOR_CACHE(memalign, __libc_memalign)
QOR_CACHE(aligned_alloc, __libc_memalign)
QOR_CACHE(valloc, __libc_valloc)
QOR_CACHE(pvalloc, __libc_pvalloc)
std::atomic<PosixMemalign> g_posix_memalign{nullptr};
std::atomic<UsableSize> g_malloc_usable_size{nullptr};

int posixMemalignDaLibc(void** q, std::size_t a, std::size_t m)
{
    *q = __libc_memalign(a, m);
    return *q != nullptr || m == 0 ? 0 : 12; // ENOMEM
}

std::size_t usableSizeDesconhecido(void*)
{
    return 0;
}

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
    return doHospedeiro<PosixMemalign>(g_posix_memalign, "posix_memalign", &::posix_memalign, &posixMemalignDaLibc)(
        p, alinhamento, n);
}

__attribute__((visibility("default"))) std::size_t malloc_usable_size(void* p)
{
    return doHospedeiro<UsableSize>(g_malloc_usable_size, "malloc_usable_size", &::malloc_usable_size,
                                    &usableSizeDesconhecido)(p);
}

} // extern "C"

namespace {

// Every definition is found as this library loads, on the thread that loads it: the look-up
// takes the dynamic loader's lock, which a host's dlclose holds while the module's end waits
// for the module's threads, the first to call one of these among them.
__attribute__((constructor)) void encontraTodas()
{
    QOR_DO_HOSPEDEIRO(malloc, __libc_malloc);
    QOR_DO_HOSPEDEIRO(free, __libc_free);
    QOR_DO_HOSPEDEIRO(calloc, __libc_calloc);
    QOR_DO_HOSPEDEIRO(realloc, __libc_realloc);
    QOR_DO_HOSPEDEIRO(memalign, __libc_memalign);
    QOR_DO_HOSPEDEIRO(aligned_alloc, __libc_memalign);
    QOR_DO_HOSPEDEIRO(valloc, __libc_valloc);
    QOR_DO_HOSPEDEIRO(pvalloc, __libc_pvalloc);
    doHospedeiro<PosixMemalign>(g_posix_memalign, "posix_memalign", &::posix_memalign, &posixMemalignDaLibc);
    doHospedeiro<UsableSize>(g_malloc_usable_size, "malloc_usable_size", &::malloc_usable_size,
                             &usableSizeDesconhecido);
}

} // namespace
