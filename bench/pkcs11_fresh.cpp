// What a new process pays to start with a PKCS#11 module, as a browser or a command-line tool
// does: loading it, then C_Initialize + C_GetSlotList. Links nothing of keyhub.
//
//   pkcs11-fresh MODULE
//
// Prints one line: load seconds, C_Initialize + C_GetSlotList seconds (wall and the process's
// CPU), and the number of slots.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double cpu()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double agora()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pkcs11-fresh MODULE\n");
        return 64;
    }
    const double inicio = agora();
    void* so = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (so == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto obtem = reinterpret_cast<CK_C_GetFunctionList>(dlsym(so, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (obtem == nullptr || obtem(&f) != CKR_OK)
        return 1;
    const double carregado = agora();
    const double cpuAntes = cpu();
    CK_ULONG n = 0;
    if (f->C_Initialize(nullptr) != CKR_OK || f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK)
        return 1;
    std::vector<CK_SLOT_ID> slots(n);
    if (f->C_GetSlotList(CK_TRUE, slots.data(), &n) != CKR_OK)
        return 1;
    const double fim = agora();
    const double cpuFim = cpu();
    std::printf("%.6f %.6f %.6f %lu\n", carregado - inicio, fim - carregado, cpuFim - cpuAntes, n);
    f->C_Finalize(nullptr);
    dlclose(so);
    return 0;
}
