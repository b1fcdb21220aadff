// A PKCS#11 host that does with its children what some real hosts do, for tests: ssh's
// SIGCHLD handler reaps every child it has, and a server may ignore SIGCHLD so that the kernel
// reaps them. Either leaves no exit code for anyone else to read. ssh also ends at once when
// its authentication fails, through _exit, with nothing of the module's run at the exit.
//
//   hospede-dos-filhos MODULE SLOT_INDEX DATA_FILE reap|reap-exit|ignore|default
//
// Loads the module, opens a session on the slot at that index of the slot list, signs DATA_FILE
// once with its private key (CKM_RSA_PKCS), prints "sign rv=0x<code> ms=<milliseconds>",
// finalises and exits 0 (reap-exit: _exit(0) right after the signature, as ssh ends); exits 1
// when a step before the signature fails.

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// As ssh's handler does: every child that ended, whoever started it.
void colheTodos(int)
{
    const int salvo = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = salvo;
}

[[noreturn]] void falha(const char* passo, CK_RV rv)
{
    std::fprintf(stderr, "%s: rv=0x%lx\n", passo, static_cast<unsigned long>(rv));
    std::exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: hospede-dos-filhos MODULE SLOT_INDEX DATA_FILE reap|reap-exit|ignore|default\n");
        return 2;
    }
    const std::string modo = argv[4];
    struct sigaction acao {};
    sigemptyset(&acao.sa_mask);
    acao.sa_flags = SA_RESTART;
    if (modo == "reap" || modo == "reap-exit")
        acao.sa_handler = colheTodos;
    else if (modo == "ignore")
        acao.sa_handler = SIG_IGN;
    else
        acao.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &acao, nullptr);

    void* so = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (so == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
        return 1;
    }
    auto obtem = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(so, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (obtem == nullptr || obtem(&f) != CKR_OK)
        falha("C_GetFunctionList", CKR_GENERAL_ERROR);
    if (const CK_RV rv = f->C_Initialize(nullptr); rv != CKR_OK)
        falha("C_Initialize", rv);
    CK_SLOT_ID slots[16];
    CK_ULONG n = 16;
    if (const CK_RV rv = f->C_GetSlotList(CK_TRUE, slots, &n); rv != CKR_OK)
        falha("C_GetSlotList", rv);
    const unsigned long indice = std::strtoul(argv[2], nullptr, 10);
    if (indice >= n)
        falha("no slot at that index", CKR_SLOT_ID_INVALID);
    CK_SESSION_HANDLE sessao = 0;
    if (const CK_RV rv = f->C_OpenSession(slots[indice], CKF_SERIAL_SESSION, nullptr, nullptr, &sessao); rv != CKR_OK)
        falha("C_OpenSession", rv);
    CK_OBJECT_CLASS classe = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE modelo{CKA_CLASS, &classe, sizeof classe};
    CK_OBJECT_HANDLE chave = 0;
    if (f->C_FindObjectsInit(sessao, &modelo, 1) != CKR_OK || f->C_FindObjects(sessao, &chave, 1, &n) != CKR_OK ||
        f->C_FindObjectsFinal(sessao) != CKR_OK || n != 1)
        falha("no private key", CKR_GENERAL_ERROR);

    std::ifstream entrada(argv[3], std::ios::binary);
    std::vector<unsigned char> dados((std::istreambuf_iterator<char>(entrada)), {});
    CK_MECHANISM mecanismo{CKM_RSA_PKCS, nullptr, 0};
    const auto inicio = std::chrono::steady_clock::now();
    CK_RV rv = f->C_SignInit(sessao, &mecanismo, chave);
    if (rv == CKR_OK) {
        std::vector<unsigned char> assinatura(512);
        CK_ULONG tamanho = assinatura.size();
        rv = f->C_Sign(sessao, dados.data(), dados.size(), assinatura.data(), &tamanho);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio).count();
    std::printf("sign rv=0x%lx ms=%lld\n", static_cast<unsigned long>(rv), static_cast<long long>(ms));
    std::fflush(stdout);
    if (modo == "reap-exit")
        ::_exit(0);
    f->C_Finalize(nullptr);
    ::dlclose(so);
    return 0;
}
