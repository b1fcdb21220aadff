// The host of `primeira_assinatura --contra`: loads a PKCS#11 module, times C_Initialize, the
// first signature (a session, the first private key, C_Sign) and C_Finalize, and prints the three
// in ms on one line.
// Links nothing of keyhub, so that the module loads the keyhub it was built with.
//
//   primeira_assinatura-hospede MODULE DATA_FILE
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Elapsed milliseconds on the monotonic clock, so a change of the system's time can't skew a
// phase.
double ms(std::chrono::steady_clock::time_point desde)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - desde).count();
}

// Evaluates the call once and, on anything but CKR_OK, prints its source text and code and returns
// 1 from the enclosing function, which must therefore return int.
#define EXIGE(chamada)                                                                                   \
    do {                                                                                                 \
        const CK_RV rv_ = (chamada);                                                                     \
        if (rv_ != CKR_OK) {                                                                             \
            std::fprintf(stderr, "%s: 0x%lx\n", #chamada, static_cast<unsigned long>(rv_));             \
            return 1;                                                                                    \
        }                                                                                                \
    } while (false)

// The host: loads the module, times its three calls, prints them on one line.
int hospede(const char* modulo, const char* arquivoDeDados)
{
    std::ifstream entrada(arquivoDeDados, std::ios::binary);
    const std::string dados((std::istreambuf_iterator<char>(entrada)), {});
    // RTLD_NOW binds the module's symbols here, outside the three timings, so that no phase pays
    // for lazy binding.
    void* carregado = dlopen(modulo, RTLD_NOW | RTLD_LOCAL);
    if (!carregado) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto obtem = reinterpret_cast<CK_C_GetFunctionList>(dlsym(carregado, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    EXIGE(obtem(&f));
    auto inicio = std::chrono::steady_clock::now();
    EXIGE(f->C_Initialize(nullptr));
    const double inicializa = ms(inicio);
    // The second phase runs from the slot list to the closed session, so its figure holds more
    // than C_Sign.
    inicio = std::chrono::steady_clock::now();
    CK_ULONG n = 0;
    // The null list asks only for the count; the second call takes n as the capacity and leaves
    // the number of slots written.
    EXIGE(f->C_GetSlotList(CK_TRUE, nullptr, &n));
    std::vector<CK_SLOT_ID> slots(n);
    EXIGE(f->C_GetSlotList(CK_TRUE, slots.data(), &n));
    if (n == 0)
        return 1;
    CK_SESSION_HANDLE sessao = 0;
    EXIGE(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &sessao));
    CK_OBJECT_CLASS classe = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE modelo{CKA_CLASS, &classe, sizeof classe};
    CK_OBJECT_HANDLE chave = 0;
    EXIGE(f->C_FindObjectsInit(sessao, &modelo, 1));
    EXIGE(f->C_FindObjects(sessao, &chave, 1, &n));
    EXIGE(f->C_FindObjectsFinal(sessao));
    // CKM_RSA_PKCS pads the data without hashing it, so the file must already hold a DigestInfo,
    // as primeira_assinatura writes it.
    CK_MECHANISM mecanismo{CKM_RSA_PKCS, nullptr, 0};
    EXIGE(f->C_SignInit(sessao, &mecanismo, chave));
    // Room for an RSA key of up to 8192 bits; tamanho goes in as this capacity and comes back as
    // the signature's length, 256 for a 2048-bit key.
    std::vector<unsigned char> assinatura(1024);
    CK_ULONG tamanho = assinatura.size();
    EXIGE(f->C_Sign(sessao, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(dados.data())), dados.size(),
                    assinatura.data(), &tamanho));
    EXIGE(f->C_CloseSession(sessao));
    const double assina = ms(inicio);
    inicio = std::chrono::steady_clock::now();
    EXIGE(f->C_Finalize(nullptr));
    const double finaliza = ms(inicio);
    dlclose(carregado);
    // `fases` reads these three numbers in this order from the start of a file that takes both
    // stdout and stderr, so nothing may be printed before them.
    std::printf("%.3f %.3f %.3f\n", inicializa, assina, finaliza);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: primeira_assinatura-hospede MODULE DATA_FILE\n");
        return 64;
    }
    return hospede(argv[1], argv[2]);
}
