// What a new process pays to start with a PKCS#11 module, as a browser or a command-line tool
// does: loading it, then C_Initialize + C_GetSlotList; with "busca", then a session on every
// slot, a search over every object and the label, id, subject and value of every certificate
// found, as a browser reads them at its start. Links nothing of keyhub.
//
//   pkcs11-fresh MODULE [busca]
//
// Prints one line: load seconds, C_Initialize + C_GetSlotList seconds (wall and the process's
// CPU), and the number of slots; with "busca", then the whole sequence's seconds from
// C_Initialize on (wall and CPU), the objects found and the certificates read.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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

// Every object of every slot, and the four attributes of each certificate, asked as
// applications ask: the lengths first, then the values. False on any failure.
bool busca(CK_FUNCTION_LIST* f, const std::vector<CK_SLOT_ID>& slots, unsigned long& objetos,
           unsigned long& certificados)
{
    std::vector<CK_OBJECT_HANDLE> encontrados;
    for (CK_SLOT_ID slot : slots) {
        CK_SESSION_HANDLE s = 0;
        const CK_RV aberta = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
        // A slot whose token was never initialised (SoftHSM2 offers one) holds nothing.
        if (aberta == CKR_TOKEN_NOT_RECOGNIZED)
            continue;
        if (aberta != CKR_OK || f->C_FindObjectsInit(s, nullptr, 0) != CKR_OK)
            return false;
        encontrados.clear();
        CK_OBJECT_HANDLE h[64];
        CK_ULONG n = 0;
        do {
            if (f->C_FindObjects(s, h, 64, &n) != CKR_OK)
                return false;
            encontrados.insert(encontrados.end(), h, h + n);
        } while (n > 0);
        if (f->C_FindObjectsFinal(s) != CKR_OK)
            return false;
        objetos += encontrados.size();
        for (CK_OBJECT_HANDLE o : encontrados) {
            CK_OBJECT_CLASS classe = 0;
            CK_ATTRIBUTE c{CKA_CLASS, &classe, sizeof classe};
            if (f->C_GetAttributeValue(s, o, &c, 1) != CKR_OK)
                return false;
            if (classe != CKO_CERTIFICATE)
                continue;
            CK_ATTRIBUTE modelo[] = {{CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0},
                                     {CKA_SUBJECT, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
            if (f->C_GetAttributeValue(s, o, modelo, 4) != CKR_OK)
                return false;
            std::vector<unsigned char> valores[4];
            for (int i = 0; i < 4; ++i) {
                valores[i].resize(modelo[i].ulValueLen);
                modelo[i].pValue = valores[i].data();
            }
            if (f->C_GetAttributeValue(s, o, modelo, 4) != CKR_OK)
                return false;
            ++certificados;
        }
        if (f->C_CloseSession(s) != CKR_OK)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const bool comBusca = argc == 3 && std::strcmp(argv[2], "busca") == 0;
    if (argc != 2 && !comBusca) {
        std::fprintf(stderr, "usage: pkcs11-fresh MODULE [busca]\n");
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
    slots.resize(n);
    const double fim = agora();
    const double cpuFim = cpu();
    std::printf("%.6f %.6f %.6f %lu", carregado - inicio, fim - carregado, cpuFim - cpuAntes, n);
    if (comBusca) {
        unsigned long objetos = 0, certificados = 0;
        if (!busca(f, slots, objetos, certificados)) {
            std::fprintf(stderr, "pkcs11-fresh: the search failed\n");
            return 1;
        }
        std::printf(" %.6f %.6f %lu %lu", agora() - carregado, cpu() - cpuAntes, objetos, certificados);
    }
    std::printf("\n");
    f->C_Finalize(nullptr);
    dlclose(so);
    return 0;
}
