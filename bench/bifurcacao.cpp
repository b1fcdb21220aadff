// A host's fork() while its threads sign through tokenmod, against the same process's fork made
// with no fork handler run (the C library's _Fork: SQLite's and the library's handlers are
// skipped, and with them the wait for the sections), which is what a fork cost before the
// library's handlers waited for anything. The two alternate, a few milliseconds apart, while `threads` threads (8 by
// default) sign in a loop on sessions of their own; then again with no thread signing. A child
// ends at once. It prints the mean, the median, the 90th percentile and the greatest time of
// each way, and the ratios of the means and of the greatest against the baseline; and, timed by
// handlers of the bench's own around the library's, how long each fork() waited for the
// threads' sections and then for the prepare handlers (the library's and SQLite's). Last, the same
// while one thread writes a value of the registry in a loop, each write one section from its
// SQLite connection's open to its close (its journal's and its file's flushes included): it prints
// too how long one write took in that thread, the bound of a fork's wait for the sections.
//
//   bifurcacao [forks=200] [threads=8]
#include "KmsSim.h"
#include "KmsSimLogin.h"
#include "TestEnvironment.h"

#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/Registry.h>

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// When the fork in progress began its prepares (the first handler to run, registered last), got
// past the wait for the sections (the first prepare the library runs after it, registered last
// through ForkHandlers::add) and was done with the prepares of the library's parts (one
// registered through ForkHandlers::add before any of theirs: it runs after them, before SQLite's
// locks are taken). Written by the forking thread only.
Clock::time_point g_inicio, g_depoisDasSecoes, g_depoisDosPreparos;
void marcaInicio() { g_inicio = Clock::now(); }
void marcaSecoes() { g_depoisDasSecoes = Clock::now(); }
void marcaPreparos() { g_depoisDosPreparos = Clock::now(); }

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

const char* const semente = R"({
  "settings": {"maxPreAuthorizations": 5},
  "accounts": [{"username": "bench", "accessToken": "tok-bench", "refreshToken": "refresh-bench",
    "compartments": [{"uuid": "c-bench", "identificador": "bench", "tipo": "PIN", "pin": "1234",
      "keys": [{"uuid": "k-bench", "identificador": "bench", "bits": 2048}]}]}]})";

void exige(CK_RV rv, const char* passo)
{
    if (rv != CKR_OK)
        throw std::runtime_error(std::string(passo) + ": " + std::to_string(rv));
}

// Milliseconds of one fork, the child ended and reaped outside the time.
template <typename Bifurca>
double umaBifurcacao(Bifurca&& bifurca)
{
    const auto inicio = Clock::now();
    const pid_t filho = bifurca();
    if (filho == 0)
        _exit(0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - inicio).count();
    if (filho < 0)
        throw std::runtime_error("fork failed");
    int estado = 0;
    ::waitpid(filho, &estado, 0);
    return ms;
}

struct Resumo {
    double media, mediana, p90, maior;
};

Resumo resume(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    double soma = 0;
    for (double x : v)
        soma += x;
    return {soma / static_cast<double>(v.size()), v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

// `forks` forks of each way, alternating, 2 to 12 ms apart.
void compara(const char* titulo, int forks)
{
    std::vector<double> hospedeiro, nucleo, secoes, preparos;
    std::minstd_rand sorteio(7);
    for (int i = 0; i < forks; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + sorteio() % 11));
        hospedeiro.push_back(umaBifurcacao([] { return ::fork(); }));
        secoes.push_back(ms(g_depoisDasSecoes - g_inicio));
        preparos.push_back(ms(g_depoisDosPreparos - g_depoisDasSecoes));
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + sorteio() % 11));
        nucleo.push_back(umaBifurcacao([] { return ::_Fork(); }));
    }
    const Resumo h = resume(hospedeiro), n = resume(nucleo);
    std::printf("%s\n", titulo);
    std::printf("  %-26s %9s %9s %9s %9s\n", "", "mean", "median", "p90", "max");
    std::printf("  %-26s %7.2f ms %6.2f ms %6.2f ms %6.2f ms\n", "fork()", h.media, h.mediana, h.p90, h.maior);
    std::printf("  %-26s %7.2f ms %6.2f ms %6.2f ms %6.2f ms\n", "_Fork, no handler (baseline)", n.media, n.mediana,
                n.p90, n.maior);
    std::printf("  ratio of the means %.2f, of the greatest %.2f\n", h.media / n.media, h.maior / n.maior);
    const Resumo s = resume(secoes), p = resume(preparos);
    std::printf("  %-26s %7.2f ms %6.2f ms %6.2f ms %6.2f ms\n", "fork(): wait for sections", s.media, s.mediana, s.p90,
                s.maior);
    std::printf("  %-26s %7.2f ms %6.2f ms %6.2f ms %6.2f ms\n", "fork(): prepare handlers", p.media, p.mediana, p.p90,
                p.maior);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const int forks = argc > 1 ? std::atoi(argv[1]) : 200;
        const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
        if (forks < 10 || forks > 100000 || threads < 1 || threads > 64) {
            std::cerr << "usage: bifurcacao [forks 10..100000] [threads 1..64]\n";
            return 64;
        }
        // Before anything of the library's registers a handler (the store's log queue, the
        // registry): its prepare runs after theirs.
        Qor::Platform::ForkHandlers::add(&marcaPreparos, nullptr, nullptr);
        Qor::Test::TestEnvironment ambiente;
        Qor::Test::KmsSim sim(semente);
        Qor::Test::KmsSimLogin login(sim, "bench", "tok-bench", "refresh-bench");
        login.preAutoriza("c-bench", "1234", 1000000, 3600);

        void* so = ::dlopen(TOKENMOD_PATH, RTLD_NOW | RTLD_LOCAL);
        if (so == nullptr)
            throw std::runtime_error(::dlerror());
        CK_FUNCTION_LIST* f = nullptr;
        exige(reinterpret_cast<CK_C_GetFunctionList>(::dlsym(so, "C_GetFunctionList"))(&f), "C_GetFunctionList");
        exige(f->C_Initialize(nullptr), "C_Initialize");
        CK_ULONG n = 1;
        CK_SLOT_ID slot = 0;
        exige(f->C_GetSlotList(CK_TRUE, &slot, &n), "C_GetSlotList");

        // A SHA-256 DigestInfo, as a host signs it.
        std::vector<unsigned char> digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        digestInfo.resize(digestInfo.size() + 32, 0x5a);
        std::atomic<bool> parar{false};
        std::atomic<long> assinaturas{0}, falhas{0};
        const auto assina = [&] {
            CK_SESSION_HANDLE s = 0;
            exige(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), "C_OpenSession");
            CK_OBJECT_CLASS classe = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE modelo{CKA_CLASS, &classe, sizeof classe};
            CK_OBJECT_HANDLE chave = 0;
            CK_ULONG achadas = 0;
            exige(f->C_FindObjectsInit(s, &modelo, 1), "C_FindObjectsInit");
            exige(f->C_FindObjects(s, &chave, 1, &achadas), "C_FindObjects");
            exige(f->C_FindObjectsFinal(s), "C_FindObjectsFinal");
            CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
            while (!parar) {
                std::vector<unsigned char> assinatura(512);
                CK_ULONG tamanho = assinatura.size();
                if (f->C_SignInit(s, &rsa, chave) == CKR_OK &&
                    f->C_Sign(s, digestInfo.data(), digestInfo.size(), assinatura.data(), &tamanho) == CKR_OK)
                    ++assinaturas;
                else
                    ++falhas;
            }
            f->C_CloseSession(s);
        };
        // A first signature readies the web library and the CA bundle for the process.
        {
            parar = false;
            std::thread primeira([&] { assina(); });
            while (assinaturas == 0 && falhas == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            parar = true;
            primeira.join();
        }
        Qor::Platform::ForkHandlers::add(&marcaSecoes, nullptr, nullptr);
        ::pthread_atfork(&marcaInicio, nullptr, nullptr);
        assinaturas = 0;
        parar = false;
        std::vector<std::thread> assinantes;
        for (int i = 0; i < threads; ++i)
            assinantes.emplace_back(assina);
        while (assinaturas < threads)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto inicio = Clock::now();
        compara((std::to_string(threads) + " threads signing").c_str(), forks);
        const double segundos = std::chrono::duration<double>(Clock::now() - inicio).count();
        parar = true;
        for (std::thread& t : assinantes)
            t.join();
        std::printf("  %.0f signatures a second meanwhile, %ld failed\n", static_cast<double>(assinaturas) / segundos,
                    falhas.load());
        compara("no thread signing", forks);

        // One thread writing a value of the registry, one write after the other: a fork meets at
        // most one in flight. The first write, which makes the hive's file, is left out.
        using Qor::Platform::RegistryHive;
        Qor::Platform::Registry& registro = *Qor::Platform::Registry::system();
        registro.setDword(RegistryHive::CurrentUser, "Software\\Bench", "bifurcacao", 0);
        std::atomic<long> escritas{0}, escritasFalhas{0};
        std::vector<double> escrita;
        parar = false;
        std::thread escritor([&] {
            for (std::uint32_t i = 1; !parar; ++i) {
                const auto antes = Clock::now();
                try {
                    registro.setDword(RegistryHive::CurrentUser, "Software\\Bench", "bifurcacao", i);
                    escrita.push_back(ms(Clock::now() - antes));
                    ++escritas;
                } catch (const std::exception& e) {
                    std::cerr << "bifurcacao: registry write: " << e.what() << "\n";
                    ++escritasFalhas;
                }
            }
        });
        while (escritas == 0 && escritasFalhas == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto inicioEscritas = Clock::now();
        compara("1 thread writing the registry", forks);
        const double segundosEscritas = std::chrono::duration<double>(Clock::now() - inicioEscritas).count();
        parar = true;
        escritor.join();
        if (!escrita.empty()) {
            const Resumo e = resume(escrita);
            std::printf("  %-26s %7.2f ms %6.2f ms %6.2f ms %6.2f ms\n", "one write, in its thread", e.media,
                        e.mediana, e.p90, e.maior);
        }
        std::printf("  %.0f writes a second meanwhile, %ld failed\n", static_cast<double>(escritas) / segundosEscritas,
                    escritasFalhas.load());
        exige(f->C_Finalize(nullptr), "C_Finalize");
        return falhas == 0 && escritasFalhas == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "bifurcacao: " << e.what() << "\n";
        return 1;
    }
}
