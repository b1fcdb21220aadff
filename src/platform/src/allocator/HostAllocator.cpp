// The first dependency of a library loaded with DeepBindLibrary, and nowhere else: deep binding
// would bind that library's malloc and free to the C library's own, while the C library itself
// (strdup, getline, realpath...) allocates with whatever the host put in front of it (a browser
// exports its own allocator). Every allocation function here goes back to the host's, so memory
// freed anywhere was allocated by the same allocator.

#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>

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

using PosixMemalign = int (*)(void**, std::size_t, std::size_t);
using UsableSize = std::size_t (*)(void*);

int posixMemalignDaLibc(void** q, std::size_t a, std::size_t m)
{
    *q = __libc_memalign(a, m);
    return *q != nullptr || m == 0 ? 0 : 12; // ENOMEM
}

std::size_t usableSizeDesconhecido(void*)
{
    return 0;
}

// Every function defined here: its name, its type and the C library's own. Typed after the C
// library's entry as declared above: the system's declaration carries attributes (malloc,
// alloc_size) that a template argument would drop.
#define QOR_FUNCOES(X)                                                                            \
    X(malloc, decltype(&__libc_malloc), __libc_malloc)                                             \
    X(free, decltype(&__libc_free), __libc_free)                                                   \
    X(calloc, decltype(&__libc_calloc), __libc_calloc)                                             \
    X(realloc, decltype(&__libc_realloc), __libc_realloc)                                          \
    X(memalign, decltype(&__libc_memalign), __libc_memalign)                                       \
    X(aligned_alloc, decltype(&__libc_memalign), __libc_memalign)                                  \
    X(valloc, decltype(&__libc_valloc), __libc_valloc)                                             \
    X(pvalloc, decltype(&__libc_pvalloc), __libc_pvalloc)                                          \
    X(posix_memalign, PosixMemalign, posixMemalignDaLibc)                                          \
    X(malloc_usable_size, UsableSize, usableSizeDesconhecido)

// For each, `nome`DoHospedeiro(): the host's definition, looked up once.
#define QOR_DO_HOSPEDEIRO(nome, Tipo, daLibc)                                                    \
    std::atomic<Tipo> g_##nome{nullptr};                                                         \
    Tipo nome##DoHospedeiro() { return doHospedeiro<Tipo>(g_##nome, #nome, &::nome, &daLibc); }
QOR_FUNCOES(QOR_DO_HOSPEDEIRO)
#undef QOR_DO_HOSPEDEIRO

} // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(std::size_t n)
{
    return mallocDoHospedeiro()(n);
}

__attribute__((visibility("default"))) void free(void* p)
{
    freeDoHospedeiro()(p);
}

__attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t tamanho)
{
    return callocDoHospedeiro()(n, tamanho);
}

__attribute__((visibility("default"))) void* realloc(void* p, std::size_t n)
{
    return reallocDoHospedeiro()(p, n);
}

__attribute__((visibility("default"))) void* memalign(std::size_t alinhamento, std::size_t n)
{
    return memalignDoHospedeiro()(alinhamento, n);
}

__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alinhamento, std::size_t n)
{
    return aligned_allocDoHospedeiro()(alinhamento, n);
}

__attribute__((visibility("default"))) void* valloc(std::size_t n)
{
    return vallocDoHospedeiro()(n);
}

__attribute__((visibility("default"))) void* pvalloc(std::size_t n)
{
    return pvallocDoHospedeiro()(n);
}

__attribute__((visibility("default"))) int posix_memalign(void** p, std::size_t alinhamento, std::size_t n)
{
    return posix_memalignDoHospedeiro()(p, alinhamento, n);
}

__attribute__((visibility("default"))) std::size_t malloc_usable_size(void* p)
{
    return malloc_usable_sizeDoHospedeiro()(p);
}

} // extern "C"

namespace {

// Every definition is found as this library loads, on the thread that loads it: the look-up
// takes the dynamic loader's lock, which a host's dlclose holds while the module's end waits
// for the module's threads, the first to call one of these among them.
__attribute__((constructor)) void encontraTodas()
{
#define QOR_ENCONTRA(nome, Tipo, daLibc) nome##DoHospedeiro();
    QOR_FUNCOES(QOR_ENCONTRA)
#undef QOR_ENCONTRA
}

} // namespace
