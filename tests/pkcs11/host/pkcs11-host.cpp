// A PKCS#11 host of the plainest kind, for tests: loads a module by path, signs with the first
// private key of the first slot, and unloads it again, as many times as asked. Links nothing
// of keyhub, so every cycle loads and unloads the module with all it brought in.
//
//   pkcs11-host MODULE CYCLES DATA_FILE SIGNATURE_FILE [--no-finalize]
//
// Prints "cycles=N threads=T" at the end; T counts the threads left in the process. With
// --no-finalize it unloads the module without calling C_Finalize, as a careless host does.
//
//   pkcs11-host MODULE --table DATA_FILE
//
// Loads the module once and checks the return code of every entry point (CodigosDoPadrao.h),
// signing DATA_FILE where a case signs; exits 1 when a case fails.
//
//   pkcs11-host MODULE --serve TOKEN_LABEL DATA_FILE COMMANDS [SIGNATURE_FILE]
//
// A host that stays: loads the module once, opens a session on the slot whose token has that
// label and signs DATA_FILE with its private key each time a line arrives on COMMANDS (a FIFO),
// printing
// "sign rv=0x<code> ms=<milliseconds>" for each, after writing a signature made to
// SIGNATURE_FILE when given; ends, finalising the module, when the last writer closes COMMANDS.
//
//   pkcs11-host MODULE --finalize-while-signing TOKEN_LABEL DATA_FILE GO_FILE unload|exit
//
// Signs DATA_FILE on a thread of its own and, once GO_FILE exists, calls C_Finalize on the main
// thread, printing "finalize rv=0x<code> sign=<what C_Sign had returned by then, or pending>";
// then unloads the module (unload) or not (exit), prints "sign rv=0x<code>" and
// "finalize ms=<how long C_Finalize took>", and exits 0.
//
//   pkcs11-host MODULE --initialize-against-finalize ROUNDS
//
// Loads the module once and, ROUNDS times, calls C_Initialize and C_Finalize at the same moment
// on two threads, the module initialised before every other round; then C_GetInfo tells the
// state they left. A round is consistent when the two answers and that state are what one of the
// two orders of the calls gives. Prints "rounds=N inconsistent=K" and, for the first few
// inconsistent rounds, what they answered; exits 1 when K is not 0.
//
//   pkcs11-host MODULE --sign-and-exit TOKEN_LABEL DATA_FILE [exit]
//
// Signs DATA_FILE once, prints "sign rv=0x<code> ms=<milliseconds>" and ends without calling
// C_Finalize, as a host that gives up after a failed call does: at once, without running the
// module's destructors, as through _exit or a fatal signal; or, with exit, through exit(), which
// destroys the calling thread's thread_local objects and then every static object of the process
// while the module is still loaded.
//
//   pkcs11-host MODULE --end-while-inside TOKEN_LABEL DATA_FILE GO_FILE THREADS sign|signs|find END STATUS
//
// Starts THREADS threads, each on a session of its own, that sign DATA_FILE once (sign), sign it
// again and again until the module is ended (signs) or search the token's objects again and again
// (find); prints "inside" and, once GO_FILE exists ("-": at once; "child": once the host has a
// child process, as when a signature starts the renewal's own process, which the host, a
// subreaper, keeps as its child until it ends; when every signature has returned and the host
// has none, it prints "no child" and why on stderr and exits 3 at once), ends with STATUS without
// C_Finalize, as END says: exit (exit()), return (from main), _exit, atexit (exit(), with a
// handler registered before the module was loaded that calls C_Finalize), static (exit(), with a
// static object of the host made before the load whose destructor calls C_Finalize), dlclose
// (unloads the module, prints "loaded after dlclose=<1 when the file is still loaded, else 0>",
// then exit()), slow-atexit (exit(), with a handler registered before the
// load that takes a moment, as a log flush or a pool that joins its workers does, while the
// threads go on), slow-atexit-finalize (the same handler, which then calls C_Finalize),
// thread-exit (exit() from a thread of the host's while the main thread waits), sigterm (once the module is initialised, the host's own threads block SIGTERM,
// whose handler, installed before the load, calls exit(): the host sends itself SIGTERM and takes
// it on its main thread once no other thread took it; prints "pending" when none did),
// reload-exit (the host loads, starts, finalises and unloads the module once before, then
// exit()). The late C_Finalize prints "late
// finalize rv=0x<code>". Before it ends it prints "unmasked=<N>": how many threads that the
// module started (the process's threads but the host's own) can take SIGTERM, SIGINT, SIGHUP,
// SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM or SIGCHLD.
//
//   pkcs11-host MODULE --end-at-dialog TOKEN_LABEL DATA_FILE GO_FILE THREADS finalize|dlclose
//
// Starts THREADS threads, each on a session of its own, that sign DATA_FILE once; prints
// "signing" and, once GO_FILE exists (the test saw a dialog open; "child" as above, exiting 3
// when it never comes), calls C_Finalize or unloads the module, printing "end rv=0x<code of
// C_Finalize, 0 for dlclose> ms=<how long it took>"; then waits for the threads and prints
// "signs" and each one's code, and exits 0.
//
//   pkcs11-host MODULE --fork-while-signing TOKEN_LABEL DATA_FILE FORKS THREADS
//
// Starts THREADS threads, each on a session of its own, that sign DATA_FILE again and again (every
// 50 ms at most, so that the user's signing lock is free now and then for the children), and
// meanwhile forks FORKS children, eight at a time. Each child calls C_Initialize, signs DATA_FILE
// on a session of its own, finalises the module and ends with 0 (signed), 1 (a call answered an error) or, after 60 s
// (SIGALRM: no answer within twice a call's deadline), killed. Prints "forks=N signed=S refused=R hung=H parent failures=F slowest ms=T"
// (F: the parent's signatures that did not answer CKR_OK, T: the longest child) and the codes
// the children were answered, and exits 0.
//
//   pkcs11-host MODULE --fork-while-finalizing TOKEN_LABEL DATA_FILE GO_FILE
//
// Signs DATA_FILE on a thread of its own and, once GO_FILE exists, calls C_Finalize on another
// and forks while C_Finalize waits for that signature (C_GetInfo tells when it began); with
// GO_FILE "-", forks with the module initialised and nothing inside. The child calls C_Initialize, signs DATA_FILE and prints "child initialize rv=0x<code>
// sign rv=0x<code>"; it has 60 s for it (SIGALRM). The parent prints "child status=<waitpid
// status>" and "finalize rv=0x<code>", and exits 0.

//   pkcs11-host MODULE --sign-and-start TOKEN_LABEL DATA_FILE PROGRAM [ARGUMENT...]
//
// Signs DATA_FILE once, prints "sign rv=0x<code>", then starts PROGRAM by the host's own means
// (fork and exec, nothing closed), as a host that runs a helper does, waits for it, prints
// "program status=<waitpid status>", finalises the module and exits 0.

#include <p11-kit/pkcs11.h>

#include "CodigosDoPadrao.h"
#include "ThreadCount.h"

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int threads() { return Qor::Test::threadCount(); }

[[noreturn]] void falha(int ciclo, const char* passo, CK_RV rv)
{
    std::fprintf(stderr, "cycle %d: %s failed: 0x%lx\n", ciclo, passo, rv);
    std::exit(1);
}

#define EXIGE(ciclo, chamada)                                                                    \
    do {                                                                                         \
        CK_RV rv_ = (chamada);                                                                   \
        if (rv_ != CKR_OK)                                                                       \
            falha(ciclo, #chamada, rv_);                                                         \
    } while (false)

std::vector<unsigned char> le(const char* arquivo)
{
    std::ifstream entrada(arquivo, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(entrada)), {});
}

// Loads the module as a host does and asks for its function list; a module that does not load
// ends the host.
CK_FUNCTION_LIST* carrega(const char* caminho, int ciclo, void*& modulo)
{
    modulo = dlopen(caminho, RTLD_NOW | RTLD_LOCAL);
    if (modulo == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        std::exit(1);
    }
    auto obtem = reinterpret_cast<CK_C_GetFunctionList>(dlsym(modulo, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    EXIGE(ciclo, obtem(&f));
    return f;
}

int verificaTabela(const char* caminho, const char* arquivoDeDados)
{
    void* modulo = nullptr;
    CK_FUNCTION_LIST* f = carrega(caminho, 0, modulo);
    const int falhas = verificaCodigosDoPadrao(f, le(arquivoDeDados));
    dlclose(modulo);
    return falhas == 0 ? 0 : 1;
}

// A session on the slot whose token has the label, and its private key; the code of the call
// that failed (CKR_GENERAL_ERROR for no such token or key) without ending the process.
CK_RV abreSessaoOuCodigo(CK_FUNCTION_LIST* f, const std::string& rotulo, CK_SESSION_HANDLE& sessao,
                         CK_OBJECT_HANDLE& chave, const char*& passo)
{
#define TENTA(chamada)                                                                           \
    do {                                                                                         \
        passo = #chamada;                                                                        \
        if (const CK_RV rv_ = (chamada); rv_ != CKR_OK)                                          \
            return rv_;                                                                          \
    } while (false)
    CK_ULONG n = 0;
    TENTA(f->C_GetSlotList(CK_TRUE, nullptr, &n));
    std::vector<CK_SLOT_ID> slots(n);
    TENTA(f->C_GetSlotList(CK_TRUE, slots.data(), &n));
    std::string preenchido = rotulo;
    preenchido.resize(sizeof(CK_TOKEN_INFO::label), ' ');
    CK_SLOT_ID slot = 0;
    for (CK_SLOT_ID candidato : slots) {
        CK_TOKEN_INFO token;
        TENTA(f->C_GetTokenInfo(candidato, &token));
        if (preenchido.compare(0, preenchido.size(), reinterpret_cast<const char*>(token.label), sizeof token.label) == 0)
            slot = candidato;
    }
    passo = "no token of that label";
    if (slot == 0)
        return CKR_GENERAL_ERROR;
    TENTA(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &sessao));
    CK_OBJECT_CLASS classe = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE modelo{CKA_CLASS, &classe, sizeof classe};
    TENTA(f->C_FindObjectsInit(sessao, &modelo, 1));
    TENTA(f->C_FindObjects(sessao, &chave, 1, &n));
    TENTA(f->C_FindObjectsFinal(sessao));
#undef TENTA
    passo = "no private key";
    return n == 1 ? CKR_OK : CKR_GENERAL_ERROR;
}

void abreSessao(CK_FUNCTION_LIST* f, const std::string& rotulo, CK_SESSION_HANDLE& sessao, CK_OBJECT_HANDLE& chave)
{
    const char* passo = "";
    const CK_RV rv = abreSessaoOuCodigo(f, rotulo, sessao, chave, passo);
    if (rv != CKR_OK)
        falha(0, passo, rv);
}

// The module loaded and initialised, with a session on the labelled token and its private key.
struct Aberto {
    void* modulo = nullptr;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE sessao = 0;
    CK_OBJECT_HANDLE chave = 0;
};

Aberto abre(const char* caminho, const std::string& rotulo)
{
    Aberto a;
    a.f = carrega(caminho, 0, a.modulo);
    EXIGE(0, a.f->C_Initialize(nullptr));
    abreSessao(a.f, rotulo, a.sessao, a.chave);
    return a;
}

int serve(const char* caminho, const std::string& rotulo, const char* arquivoDeDados, const char* comandos,
          const char* arquivoDaAssinatura)
{
    Aberto a = abre(caminho, rotulo);
    CK_FUNCTION_LIST* const f = a.f;
    void* const modulo = a.modulo;
    const CK_SESSION_HANDLE sessao = a.sessao;
    const CK_OBJECT_HANDLE chave = a.chave;
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<unsigned char> dados = le(arquivoDeDados);
    std::ifstream entrada(comandos);
    std::string linha;
    while (std::getline(entrada, linha)) {
        CK_MECHANISM mecanismo{CKM_RSA_PKCS, nullptr, 0};
        const auto inicio = std::chrono::steady_clock::now();
        CK_RV rv = f->C_SignInit(sessao, &mecanismo, chave);
        if (rv == CKR_OK) {
            std::vector<unsigned char> assinatura(512);
            CK_ULONG tamanho = assinatura.size();
            rv = f->C_Sign(sessao, dados.data(), dados.size(), assinatura.data(), &tamanho);
            if (rv == CKR_OK && arquivoDaAssinatura != nullptr)
                std::ofstream(arquivoDaAssinatura, std::ios::binary)
                    .write(reinterpret_cast<const char*>(assinatura.data()), std::streamsize(tamanho));
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio);
        std::printf("sign rv=0x%lx ms=%lld\n", rv, static_cast<long long>(ms.count()));
        std::fflush(stdout);
    }
    EXIGE(0, f->C_CloseSession(sessao));
    EXIGE(0, f->C_Finalize(nullptr));
    dlclose(modulo);
    return 0;
}

int finalizaAssinando(const char* caminho, const std::string& rotulo, const char* arquivoDeDados, const char* sinal,
                      bool descarrega)
{
    Aberto a = abre(caminho, rotulo);
    CK_FUNCTION_LIST* const f = a.f;
    void* const modulo = a.modulo;
    const CK_SESSION_HANDLE sessao = a.sessao;
    const CK_OBJECT_HANDLE chave = a.chave;
    CK_MECHANISM mecanismo{CKM_RSA_PKCS, nullptr, 0};
    EXIGE(0, f->C_SignInit(sessao, &mecanismo, chave));
    const std::vector<unsigned char> dados = le(arquivoDeDados);
    constexpr CK_RV kPendente = ~CK_RV(0);
    std::atomic<CK_RV> assinado{kPendente};
    std::thread assinatura([&] {
        std::vector<unsigned char> saida(512);
        CK_ULONG tamanho = saida.size();
        assinado = f->C_Sign(sessao, const_cast<unsigned char*>(dados.data()), dados.size(), saida.data(), &tamanho);
    });
    std::printf("signing\n");
    std::fflush(stdout);
    // The test's word that the signature is where it wants C_Finalize to meet it.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (::access(sinal, F_OK) != 0 && std::chrono::steady_clock::now() < limite)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto antes = std::chrono::steady_clock::now();
    const CK_RV fim = f->C_Finalize(nullptr);
    const auto duracao =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - antes);
    const CK_RV entao = assinado;
    if (entao == kPendente)
        std::printf("finalize rv=0x%lx sign=pending\n", fim);
    else
        std::printf("finalize rv=0x%lx sign=0x%lx\n", fim, entao);
    std::fflush(stdout);
    if (descarrega && dlclose(modulo) != 0) {
        std::fprintf(stderr, "dlclose: %s\n", dlerror());
        return 1;
    }
    assinatura.join();
    std::printf("sign rv=0x%lx\n", static_cast<CK_RV>(assinado));
    std::printf("finalize ms=%lld\n", static_cast<long long>(duracao.count()));
    std::fflush(stdout);
    return 0;
}

// Whether the module is initialised, as C_GetInfo tells it.
bool iniciado(CK_FUNCTION_LIST* f)
{
    CK_INFO info;
    const CK_RV rv = f->C_GetInfo(&info);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_NOT_INITIALIZED)
        falha(0, "C_GetInfo", rv);
    return rv == CKR_OK;
}

// What one order of the two calls answers and leaves, from a module initialised or not.
struct Desfecho {
    CK_RV inicio, fim;
    bool iniciado;
};
Desfecho emOrdem(bool iniciado, bool inicioPrimeiro)
{
    Desfecho d{};
    if (inicioPrimeiro) {
        d.inicio = iniciado ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_OK;
        d.fim = CKR_OK;
        d.iniciado = false;
    } else {
        d.fim = iniciado ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
        d.inicio = CKR_OK;
        d.iniciado = true;
    }
    return d;
}

int iniciaContraFinaliza(const char* caminho, int rodadas)
{
    void* modulo = nullptr;
    CK_FUNCTION_LIST* const f = carrega(caminho, 0, modulo);
    int inconsistentes = 0;
    for (int r = 0; r < rodadas; ++r) {
        const bool antes = r % 2 == 0;
        if (antes != iniciado(f))
            EXIGE(r, antes ? f->C_Initialize(nullptr) : f->C_Finalize(nullptr));
        std::atomic<int> prontos{0};
        const auto junto = [&] {
            ++prontos;
            while (prontos.load() < 2) {
            }
        };
        CK_RV inicio = 0, fim = 0;
        std::thread a([&] { junto(); inicio = f->C_Initialize(nullptr); });
        std::thread b([&] { junto(); fim = f->C_Finalize(nullptr); });
        a.join();
        b.join();
        const bool depois = iniciado(f);
        bool consistente = false;
        for (bool inicioPrimeiro : {true, false}) {
            const Desfecho d = emOrdem(antes, inicioPrimeiro);
            consistente = consistente || (d.inicio == inicio && d.fim == fim && d.iniciado == depois);
        }
        if (!consistente && ++inconsistentes <= 5)
            std::printf("round %d from %s: C_Initialize=0x%lx C_Finalize=0x%lx left %s\n", r,
                        antes ? "initialised" : "finalised", inicio, fim, depois ? "initialised" : "finalised");
    }
    if (iniciado(f))
        EXIGE(0, f->C_Finalize(nullptr));
    dlclose(modulo);
    std::printf("rounds=%d inconsistent=%d\n", rodadas, inconsistentes);
    return inconsistentes == 0 ? 0 : 1;
}

[[noreturn]] void assinaESai(const char* caminho, const std::string& rotulo, const char* arquivoDeDados,
                             bool porExit)
{
    Aberto a = abre(caminho, rotulo);
    CK_MECHANISM mecanismo{CKM_RSA_PKCS, nullptr, 0};
    std::vector<unsigned char> dados = le(arquivoDeDados);
    const auto inicio = std::chrono::steady_clock::now();
    CK_RV rv = a.f->C_SignInit(a.sessao, &mecanismo, a.chave);
    if (rv == CKR_OK) {
        std::vector<unsigned char> assinatura(512);
        CK_ULONG tamanho = assinatura.size();
        rv = a.f->C_Sign(a.sessao, dados.data(), dados.size(), assinatura.data(), &tamanho);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio);
    std::printf("sign rv=0x%lx ms=%lld\n", rv, static_cast<long long>(ms.count()));
    std::fflush(stdout);
    if (porExit)
        std::exit(0);
    std::_Exit(0);
}

// The function list for a C_Finalize that the host's exit-time clean-up makes.
CK_FUNCTION_LIST* g_paraFinalizar = nullptr;

void finalizaTarde()
{
    if (g_paraFinalizar == nullptr)
        return;
    std::printf("late finalize rv=0x%lx\n", g_paraFinalizar->C_Finalize(nullptr));
    std::fflush(stdout);
}

// A host's static PKCS#11 wrapper, made before the module is loaded.
struct Embrulho {
    ~Embrulho() { finalizaTarde(); }
} g_embrulho;

// Whether a thread of the process has a child process (/proc/self/task/*/children).
bool temFilho()
{
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return false;
    bool tem = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream filhos(std::string("/proc/self/task/") + e->d_name + "/children");
        std::string pid;
        if (filhos >> pid)
            tem = true;
    }
    closedir(d);
    return tem;
}

// The renewal's own process is started by a double fork: the host's child is a middle process
// that lives a moment and is reaped at once. A subreaper gets the program itself as its child
// when the middle one ends and, never reaping it, keeps it one until the host ends: from the
// first fork on there is always a child to see, however late the look comes. Made before the
// module is loaded, as the middle process takes it from the host at its fork.
void adotaOsNetos(const char* sinal)
{
    if (std::string(sinal) == "child" && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("prctl(PR_SET_CHILD_SUBREAPER)");
        std::exit(1);
    }
}

// The host's threads still inside a call that may start the renewal's own process.
std::atomic<int> g_dentro{0};

// Waits for the test's word: nothing ("-"), a child of the host ("child", see adotaOsNetos) or a
// file. A child that no call still inside (g_dentro) can start never comes: the host says so and
// ends at once.
void esperaArquivo(const char* sinal)
{
    if (std::string(sinal) == "-")
        return;
    if (std::string(sinal) == "child") {
        for (;;) {
            // Read before the look: a signature that started the process has left it a child.
            const bool nenhumaDentro = g_dentro.load() == 0;
            if (temFilho())
                return;
            if (nenhumaDentro) {
                std::fprintf(stderr, "no child: every signature returned and the host never had a child process "
                                     "(the renewal's own process was not started)\n");
                std::fflush(stdout);
                std::_Exit(3);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    const auto limite = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (::access(sinal, F_OK) != 0 && std::chrono::steady_clock::now() < limite)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The session's signature of the data, or the code that stopped it.
CK_RV assinaUmaVez(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE sessao, CK_OBJECT_HANDLE chave,
                   const std::vector<unsigned char>& dados)
{
    CK_MECHANISM mecanismo{CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = f->C_SignInit(sessao, &mecanismo, chave);
    if (rv != CKR_OK)
        return rv;
    std::vector<unsigned char> assinatura(512);
    CK_ULONG tamanho = assinatura.size();
    return f->C_Sign(sessao, const_cast<unsigned char*>(dados.data()), dados.size(), assinatura.data(), &tamanho);
}

// The host's own clean-up at its exit, registered before the module is loaded: it takes a
// moment (a log flush, a pool that joins its workers) while the module's and the host's threads
// go on.
void limpezaDemorada()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// The same clean-up, which then finalises the module.
void limpezaDemoradaQueFinaliza()
{
    limpezaDemorada();
    finalizaTarde();
}

// The exit status a SIGTERM ends the host with.
volatile sig_atomic_t g_statusNoSinal = 0;

extern "C" void saiNoSinal(int)
{
    std::exit(g_statusNoSinal);
}

// The host's own threads (their kernel ids), to tell them from the module's.
std::mutex g_mutexDoHost;
std::set<long> g_threadsDoHost;

void registraThreadDoHost()
{
    std::lock_guard<std::mutex> trava(g_mutexDoHost);
    g_threadsDoHost.insert(static_cast<long>(::syscall(SYS_gettid)));
}

// How many of the process's threads that the host did not start can take one of the host's
// asynchronous signals, from each thread's blocked set in /proc.
int threadsDoModuloSemMascara()
{
    const unsigned long long sinais = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGHUP - 1))
                                      | (1ULL << (SIGQUIT - 1)) | (1ULL << (SIGUSR1 - 1)) | (1ULL << (SIGUSR2 - 1))
                                      | (1ULL << (SIGALRM - 1)) | (1ULL << (SIGCHLD - 1));
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        {
            std::lock_guard<std::mutex> trava(g_mutexDoHost);
            if (g_threadsDoHost.count(std::atol(e->d_name)) != 0)
                continue;
        }
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string linha;
        while (std::getline(status, linha)) {
            if (linha.rfind("SigBlk:", 0) != 0)
                continue;
            const unsigned long long bloqueados = std::stoull(linha.substr(7), nullptr, 16);
            if ((bloqueados & sinais) != sinais) {
                std::string nome;
                std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm") >> nome;
                std::fprintf(stderr, "thread %s (%s) can take the host's signals: SigBlk %llx\n", e->d_name,
                             nome.c_str(), bloqueados);
                ++n;
            }
        }
    }
    closedir(d);
    return n;
}

int terminaComChamadasDentro(const char* caminho, const std::string& rotulo, const char* arquivoDeDados,
                             const char* sinal, int quantas, const std::string& chamada, const std::string& fim,
                             int status)
{
    registraThreadDoHost();
    adotaOsNetos(sinal);
    if (fim == "atexit")
        std::atexit(&finalizaTarde);
    if (fim == "slow-atexit")
        std::atexit(&limpezaDemorada);
    if (fim == "slow-atexit-finalize")
        std::atexit(&limpezaDemoradaQueFinaliza);
    sigset_t termo;
    sigemptyset(&termo);
    sigaddset(&termo, SIGTERM);
    if (fim == "sigterm") {
        g_statusNoSinal = status;
        struct sigaction acao {};
        acao.sa_handler = &saiNoSinal;
        sigaction(SIGTERM, &acao, nullptr);
    }
    if (fim == "reload-exit") {
        Aberto antes = abre(caminho, rotulo);
        EXIGE(0, antes.f->C_Finalize(nullptr));
        dlclose(antes.modulo);
    }
    // The module starts with SIGTERM open on the thread that calls C_Initialize.
    Aberto a = abre(caminho, rotulo);
    // Then every thread of the host, its main thread until it is ready to take it, blocks it.
    if (fim == "sigterm")
        pthread_sigmask(SIG_BLOCK, &termo, nullptr);
    if (fim == "atexit" || fim == "static" || fim == "slow-atexit-finalize")
        g_paraFinalizar = a.f;
    const std::vector<unsigned char> dados = le(arquivoDeDados);
    for (int i = 0; i < quantas; ++i) {
        CK_SESSION_HANDLE sessao = 0;
        CK_OBJECT_HANDLE chave = 0;
        abreSessao(a.f, rotulo, sessao, chave);
        std::atomic<bool> registrada{false};
        ++g_dentro;
        std::thread([f = a.f, sessao, chave, &dados, chamada, &registrada] {
            registraThreadDoHost();
            registrada = true;
            struct Sai {
                ~Sai() { --g_dentro; }
            } sai;
            if (chamada == "sign") {
                assinaUmaVez(f, sessao, chave, dados);
                return;
            }
            if (chamada == "signs") {
                // A signature that failed (a slow service's time-out) is tried again.
                while (assinaUmaVez(f, sessao, chave, dados) != CKR_CRYPTOKI_NOT_INITIALIZED) {
                }
                return;
            }
            for (;;) {
                CK_OBJECT_HANDLE objetos[4];
                CK_ULONG n = 0;
                if (f->C_FindObjectsInit(sessao, nullptr, 0) != CKR_OK ||
                    f->C_FindObjects(sessao, objetos, 4, &n) != CKR_OK || f->C_FindObjectsFinal(sessao) != CKR_OK)
                    return;
            }
        }).detach();
        while (!registrada)
            std::this_thread::yield();
    }
    std::printf("inside\n");
    std::fflush(stdout);
    esperaArquivo(sinal);
    std::printf("unmasked=%d\n", threadsDoModuloSemMascara());
    std::fflush(stdout);
    if (fim == "sigterm") {
        ::kill(::getpid(), SIGTERM);
        // A thread that does not block it took it at once; else it waits for the host's main thread.
        sigset_t pendentes;
        sigpending(&pendentes);
        if (sigismember(&pendentes, SIGTERM) == 1) {
            std::printf("pending\n");
            std::fflush(stdout);
        }
        pthread_sigmask(SIG_UNBLOCK, &termo, nullptr);
        for (;;)
            pause();
    }
    if (fim == "_exit")
        std::_Exit(status);
    if (fim == "dlclose") {
        dlclose(a.modulo);
        // Whether the file stays mapped under the threads still inside it.
        std::printf("loaded after dlclose=%d\n", dlopen(caminho, RTLD_NOW | RTLD_NOLOAD) != nullptr);
        std::fflush(stdout);
    }
    if (fim == "return")
        return status;
    if (fim == "thread-exit") {
        std::thread([status] { std::exit(status); }).detach();
        for (;;)
            pause();
    }
    std::exit(status);
}

int assinaEIniciaPrograma(const char* caminho, const std::string& rotulo, const char* arquivoDeDados,
                          char** programa)
{
    Aberto a = abre(caminho, rotulo);
    const CK_RV rv = assinaUmaVez(a.f, a.sessao, a.chave, le(arquivoDeDados));
    std::printf("sign rv=0x%lx\n", rv);
    std::fflush(stdout);
    const pid_t filho = ::fork();
    if (filho == 0) {
        ::execv(programa[0], programa);
        std::_Exit(127);
    }
    int status = -1;
    ::waitpid(filho, &status, 0);
    std::printf("program status=%d\n", status);
    std::fflush(stdout);
    EXIGE(0, a.f->C_Finalize(nullptr));
    return 0;
}

int terminaNoDialogo(const char* caminho, const std::string& rotulo, const char* arquivoDeDados, const char* sinal,
                     int quantas, bool descarrega)
{
    adotaOsNetos(sinal);
    Aberto a = abre(caminho, rotulo);
    const std::vector<unsigned char> dados = le(arquivoDeDados);
    std::vector<CK_RV> desfechos(static_cast<std::size_t>(quantas), CKR_OK);
    std::vector<std::thread> assinaturas;
    for (int i = 0; i < quantas; ++i) {
        CK_SESSION_HANDLE sessao = 0;
        CK_OBJECT_HANDLE chave = 0;
        abreSessao(a.f, rotulo, sessao, chave);
        ++g_dentro;
        assinaturas.emplace_back([&, i, sessao, chave] {
            desfechos[static_cast<std::size_t>(i)] = assinaUmaVez(a.f, sessao, chave, dados);
            --g_dentro;
        });
    }
    std::printf("signing\n");
    std::fflush(stdout);
    esperaArquivo(sinal);
    const auto antes = std::chrono::steady_clock::now();
    CK_RV fim = CKR_OK;
    if (descarrega)
        dlclose(a.modulo);
    else
        fim = a.f->C_Finalize(nullptr);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - antes).count();
    std::printf("end rv=0x%lx ms=%lld\n", fim, static_cast<long long>(ms));
    std::fflush(stdout);
    for (std::thread& t : assinaturas)
        t.join();
    std::printf("signs");
    for (const CK_RV rv : desfechos)
        std::printf(" 0x%lx", rv);
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

// A child of --fork-while-signing: its own start of the module and one signature, told by its
// exit code alone; nothing of the parent's runs at its end.
[[noreturn]] void filhoQueAssina(CK_FUNCTION_LIST* f, const std::string& rotulo, const std::vector<unsigned char>& dados,
                                 int relato)
{
    ::alarm(60);
    CK_RV rv = f->C_Initialize(nullptr);
    if (rv == CKR_OK) {
        CK_SESSION_HANDLE sessao = 0;
        CK_OBJECT_HANDLE chave = 0;
        const char* passo = "";
        rv = abreSessaoOuCodigo(f, rotulo, sessao, chave, passo);
        if (rv == CKR_OK)
            rv = assinaUmaVez(f, sessao, chave, dados);
        // As a host that is done ends the module: its end reaches what the child still holds
        // of the parent's threads, whose stacks the child's new threads took over.
        const CK_RV fim = f->C_Finalize(nullptr);
        if (rv == CKR_OK)
            rv = fim;
    }
    // Written whole at once, so that children writing together never mix their lines.
    const std::string linha = "0x" + [rv] {
        char texto[32];
        std::snprintf(texto, sizeof texto, "%lx", rv);
        return std::string(texto);
    }() + "\n";
    (void)!::write(relato, linha.data(), linha.size());
    std::_Exit(rv == CKR_OK ? 0 : 1);
}

int bifurcaAssinando(const char* caminho, const std::string& rotulo, const char* arquivoDeDados, int filhos,
                     int quantas)
{
    Aberto a = abre(caminho, rotulo);
    const std::vector<unsigned char> dados = le(arquivoDeDados);
    std::atomic<bool> parar{false};
    std::atomic<int> falhasDoPai{0};
    std::atomic<CK_RV> primeiraFalha{CKR_OK};
    std::vector<std::thread> assinaturas;
    for (int i = 0; i < quantas; ++i) {
        CK_SESSION_HANDLE sessao = 0;
        CK_OBJECT_HANDLE chave = 0;
        abreSessao(a.f, rotulo, sessao, chave);
        assinaturas.emplace_back([&, sessao, chave] {
            while (!parar) {
                const CK_RV rv = assinaUmaVez(a.f, sessao, chave, dados);
                if (rv != CKR_OK && falhasDoPai++ == 0)
                    primeiraFalha = rv;
                // A pace, not a wait for anything: the user's signing lock, which the threads
                // hand on among themselves, is left free now and then for a child to take.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    // What the children were answered, one line each.
    int relatos[2];
    if (::pipe(relatos) != 0)
        falha(0, "pipe", 0);
    constexpr int kAoMesmoTempo = 8;
    int assinaram = 0, recusados = 0, presos = 0, vivos = 0;
    long long maisLento = 0;
    std::vector<std::pair<pid_t, std::chrono::steady_clock::time_point>> emCurso;
    // Waits for the next of the children to end (a process the module started is not one).
    const auto colhe = [&] {
        int estado = 0;
        for (bool nosso = false; !nosso;) {
            const pid_t pid = ::waitpid(-1, &estado, 0);
            if (pid < 0 && errno != EINTR)
                falha(0, "waitpid", 0);
            const auto it = std::find_if(emCurso.begin(), emCurso.end(), [pid](const auto& e) { return e.first == pid; });
            if (it == emCurso.end())
                continue;
            maisLento = std::max<long long>(
                maisLento,
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - it->second).count());
            emCurso.erase(it);
            nosso = true;
        }
        --vivos;
        if (WIFEXITED(estado) && WEXITSTATUS(estado) == 0)
            ++assinaram;
        else if (WIFEXITED(estado) && WEXITSTATUS(estado) == 1)
            ++recusados;
        else
            ++presos;
    };
    for (int n = 0; n < filhos; ++n) {
        if (vivos == kAoMesmoTempo)
            colhe();
        const pid_t filho = ::fork();
        if (filho == 0) {
            ::close(relatos[0]);
            filhoQueAssina(a.f, rotulo, dados, relatos[1]);
        }
        if (filho < 0)
            falha(0, "fork", 0);
        emCurso.emplace_back(filho, std::chrono::steady_clock::now());
        ++vivos;
    }
    while (vivos > 0)
        colhe();
    ::close(relatos[1]);
    std::string codigos;
    char bloco[4096];
    for (ssize_t lido; (lido = ::read(relatos[0], bloco, sizeof bloco)) > 0;)
        codigos.append(bloco, static_cast<std::size_t>(lido));
    parar = true;
    for (std::thread& t : assinaturas)
        t.join();
    EXIGE(0, a.f->C_Finalize(nullptr));
    std::printf("forks=%d signed=%d refused=%d hung=%d parent failures=%d slowest ms=%lld\n"
                "first parent failure=0x%lx\n%s",
                filhos, assinaram, recusados, presos, falhasDoPai.load(), maisLento, primeiraFalha.load(), codigos.c_str());
    std::fflush(stdout);
    return 0;
}

// The child's own start of the module and a signature with it.
[[noreturn]] void noFilho(CK_FUNCTION_LIST* f, const std::string& rotulo, const std::vector<unsigned char>& dados)
{
    ::alarm(60);
    const CK_RV inicio = f->C_Initialize(nullptr);
    CK_RV assinado = CKR_GENERAL_ERROR;
    if (inicio == CKR_OK) {
        CK_SESSION_HANDLE sessao = 0;
        CK_OBJECT_HANDLE chave = 0;
        abreSessao(f, rotulo, sessao, chave);
        assinado = assinaUmaVez(f, sessao, chave, dados);
        f->C_Finalize(nullptr);
    }
    std::printf("child initialize rv=0x%lx sign rv=0x%lx\n", inicio, assinado);
    std::fflush(stdout);
    std::_Exit(0);
}

int bifurcaFinalizando(const char* caminho, const std::string& rotulo, const char* arquivoDeDados, const char* sinal)
{
    const bool durante = std::string(sinal) != "-";
    adotaOsNetos(sinal);
    Aberto a = abre(caminho, rotulo);
    CK_FUNCTION_LIST* const f = a.f;
    const std::vector<unsigned char> dados = le(arquivoDeDados);
    std::thread assinatura;
    std::thread finalizacao;
    std::atomic<CK_RV> finalizado{CKR_OK};
    std::atomic<bool> finalizou{false};
    if (durante) {
        ++g_dentro;
        assinatura = std::thread([&] {
            assinaUmaVez(f, a.sessao, a.chave, dados);
            --g_dentro;
        });
        // The test's word that the signature is inside, where C_Finalize waits for it.
        esperaArquivo(sinal);
        finalizacao = std::thread([&] {
            finalizado = f->C_Finalize(nullptr);
            finalizou = true;
        });
        CK_INFO info;
        while (f->C_GetInfo(&info) == CKR_OK && !finalizou)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool dentroDoFinalize = durante && !finalizou;
    const pid_t filho = ::fork();
    if (filho == 0)
        noFilho(f, rotulo, dados);
    int status = -1;
    ::waitpid(filho, &status, 0);
    if (assinatura.joinable())
        assinatura.join();
    if (finalizacao.joinable())
        finalizacao.join();
    else
        finalizado = f->C_Finalize(nullptr);
    std::printf("child status=%d\nfinalize rv=0x%lx%s\n", status, static_cast<CK_RV>(finalizado),
                durante && !dentroDoFinalize ? " (ended before the fork)" : "");
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 10 && std::string(argv[2]) == "--end-while-inside")
        return terminaComChamadasDentro(argv[1], argv[3], argv[4], argv[5], std::atoi(argv[6]), argv[7], argv[8],
                                        std::atoi(argv[9]));
    if (argc >= 6 && std::string(argv[2]) == "--sign-and-start")
        return assinaEIniciaPrograma(argv[1], argv[3], argv[4], argv + 5);
    if (argc == 8 && std::string(argv[2]) == "--end-at-dialog")
        return terminaNoDialogo(argv[1], argv[3], argv[4], argv[5], std::atoi(argv[6]),
                                std::string(argv[7]) == "dlclose");
    if (argc == 7 && std::string(argv[2]) == "--fork-while-signing")
        return bifurcaAssinando(argv[1], argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    if (argc == 6 && std::string(argv[2]) == "--fork-while-finalizing")
        return bifurcaFinalizando(argv[1], argv[3], argv[4], argv[5]);
    if (argc == 4 && std::string(argv[2]) == "--table")
        return verificaTabela(argv[1], argv[3]);
    if (argc == 4 && std::string(argv[2]) == "--initialize-against-finalize")
        return iniciaContraFinaliza(argv[1], std::atoi(argv[3]));
    if (argc == 7 && std::string(argv[2]) == "--finalize-while-signing")
        return finalizaAssinando(argv[1], argv[3], argv[4], argv[5], std::string(argv[6]) == "unload");
    if ((argc == 5 || (argc == 6 && std::string(argv[5]) == "exit")) && std::string(argv[2]) == "--sign-and-exit")
        assinaESai(argv[1], argv[3], argv[4], argc == 6);
    if ((argc == 6 || argc == 7) && std::string(argv[2]) == "--serve")
        return serve(argv[1], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : nullptr);
    const bool finaliza = !(argc == 6 && std::string(argv[5]) == "--no-finalize");
    if (argc != 5 && finaliza) {
        std::fprintf(stderr, "usage: pkcs11-host MODULE CYCLES DATA_FILE SIGNATURE_FILE [--no-finalize]\n"
                             "       pkcs11-host MODULE --table DATA_FILE\n"
                             "       pkcs11-host MODULE --serve TOKEN_LABEL DATA_FILE COMMANDS [SIGNATURE_FILE]\n"
                             "       pkcs11-host MODULE --finalize-while-signing TOKEN_LABEL DATA_FILE GO_FILE "
                             "unload|exit\n"
                             "       pkcs11-host MODULE --initialize-against-finalize ROUNDS\n"
                             "       pkcs11-host MODULE --sign-and-exit TOKEN_LABEL DATA_FILE [exit]\n"
                             "       pkcs11-host MODULE --end-while-inside TOKEN_LABEL DATA_FILE GO_FILE THREADS "
                             "sign|signs|find exit|return|_exit|atexit|static|dlclose|slow-atexit|slow-atexit-finalize|thread-exit|sigterm|"
                             "reload-exit STATUS\n"
                             "       pkcs11-host MODULE --end-at-dialog TOKEN_LABEL DATA_FILE GO_FILE THREADS "
                             "finalize|dlclose\n"
                             "       pkcs11-host MODULE --fork-while-signing TOKEN_LABEL DATA_FILE FORKS THREADS\n"
                             "       pkcs11-host MODULE --fork-while-finalizing TOKEN_LABEL DATA_FILE GO_FILE\n"
                             "       pkcs11-host MODULE --sign-and-start TOKEN_LABEL DATA_FILE PROGRAM [ARGUMENT...]\n");
        return 64;
    }
    const int ciclos = std::atoi(argv[2]);
    std::vector<unsigned char> dados = le(argv[3]);
    std::vector<unsigned char> assinatura;

    for (int c = 0; c < ciclos; ++c) {
        void* modulo = nullptr;
        CK_FUNCTION_LIST* f = carrega(argv[1], c, modulo);
        EXIGE(c, f->C_Initialize(nullptr));
        CK_ULONG n = 0;
        EXIGE(c, f->C_GetSlotList(CK_TRUE, nullptr, &n));
        std::vector<CK_SLOT_ID> slots(n);
        EXIGE(c, f->C_GetSlotList(CK_TRUE, slots.data(), &n));
        if (n == 0)
            falha(c, "no slot", 0);
        const CK_SLOT_ID slot = slots[0];
        CK_SESSION_HANDLE sessao = 0;
        EXIGE(c, f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &sessao));
        CK_OBJECT_CLASS classe = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE modelo{CKA_CLASS, &classe, sizeof classe};
        CK_OBJECT_HANDLE chave = 0;
        EXIGE(c, f->C_FindObjectsInit(sessao, &modelo, 1));
        EXIGE(c, f->C_FindObjects(sessao, &chave, 1, &n));
        EXIGE(c, f->C_FindObjectsFinal(sessao));
        if (n != 1)
            falha(c, "no private key", 0);
        CK_MECHANISM mecanismo{CKM_RSA_PKCS, nullptr, 0};
        EXIGE(c, f->C_SignInit(sessao, &mecanismo, chave));
        CK_ULONG tamanho = 0;
        EXIGE(c, f->C_Sign(sessao, dados.data(), dados.size(), nullptr, &tamanho));
        assinatura.assign(tamanho, 0);
        EXIGE(c, f->C_Sign(sessao, dados.data(), dados.size(), assinatura.data(), &tamanho));
        assinatura.resize(tamanho);
        EXIGE(c, f->C_CloseSession(sessao));
        if (finaliza)
            EXIGE(c, f->C_Finalize(nullptr));
        if (dlclose(modulo) != 0) {
            std::fprintf(stderr, "dlclose: %s\n", dlerror());
            return 1;
        }
    }
    std::ofstream(argv[4], std::ios::binary)
        .write(reinterpret_cast<const char*>(assinatura.data()), std::streamsize(assinatura.size()));
    std::printf("cycles=%d threads=%d\n", ciclos, threads());
    return 0;
}
