// The shared renewal under stress: several processes at once, each with many threads, renew
// one account's portal token as fast as they can against a local kms-sim, with half the
// threads dropping the cached token before each call (as a refused access token drops it) and
// the clock moved an hour ahead every 100 ms in each process (every cached token expires).
// Busy threads may load the machine beside them.
//
//   renovacao [processes=3] [threads=24] [seconds=20] [busy=0]
//
// Prints, per process, the calls that got a token and those that failed; the portal's grants
// and its refusals of them (a refresh token presented again after the portal spent it); and
// whether the stored login still renews in a new process at the end. The login is kept when
// no call failed, the portal refused nothing and the last renewal works; it exits 1 otherwise.
#include "KmsSim.h"
#include "KmsSimLogin.h"
#include "SigningFixture.h"
#include "TestEnvironment.h"

#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Platform/Clock.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const char* const semente = R"({
  "accounts": [{"username": "bench", "accessToken": "tok-bench", "refreshToken": "refresh-bench",
    "compartments": [
      {"uuid": "c-bench", "identificador": "bench", "tipo": "PIN", "pin": "1234",
       "keys": [{"uuid": "k-bench", "identificador": "bench"}]}]}]})";

using Qor::KMS::OperacoesWebService;

// One process of the stress: its threads call for the account's token until the time is up.
int trabalha(int threads, int segundos)
{
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(segundos);
    std::atomic<long> certas{0}, falhas{0};
    std::atomic<bool> acabou{false};
    std::thread relogio([&] {
        auto agora = Qor::Platform::Clock::now();
        while (!acabou) {
            agora += 3600;
            Qor::Platform::Clock::fix(agora);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::vector<std::thread> chamadores;
    for (int i = 0; i < threads; ++i)
        chamadores.emplace_back([&, i] {
            while (std::chrono::steady_clock::now() < fim) {
                if (i % 2 == 0)
                    OperacoesWebService::invalidarTokenCache("bench");
                try {
                    OperacoesWebService::tokenUsuario("bench", nullptr);
                    ++certas;
                } catch (const std::exception& e) {
                    if (falhas++ == 0)
                        std::fprintf(stderr, "pid %d: %s\n", static_cast<int>(getpid()), e.what());
                }
            }
        });
    for (auto& t : chamadores)
        t.join();
    acabou = true;
    relogio.join();
    OperacoesWebService::aguardaRenovacoes(OperacoesWebService::limiteDaRenovacao());
    std::printf("process %d: %ld calls with a token, %ld failed\n", static_cast<int>(getpid()), certas.load(),
                falhas.load());
    return falhas == 0 ? 0 : 1;
}

pid_t inicia(const std::string& programa, const std::vector<std::string>& argumentos)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(programa.c_str()));
    for (const auto& a : argumentos)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, programa.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("posix_spawn " + programa);
    return pid;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 4 && std::string(argv[1]) == "--trabalha")
            return trabalha(std::atoi(argv[2]), std::atoi(argv[3]));
        const int processos = argc > 1 ? std::atoi(argv[1]) : 3;
        const int threads = argc > 2 ? std::atoi(argv[2]) : 24;
        const int segundos = argc > 3 ? std::atoi(argv[3]) : 20;
        const int ocupadas = argc > 4 ? std::atoi(argv[4]) : 0;
        if (processos < 1 || processos > 64 || threads < 1 || threads > 256 || segundos < 1 || segundos > 3600
            || ocupadas < 0 || ocupadas > 1024) {
            std::cerr << "usage: renovacao [processes 1..64] [threads 1..256] [seconds 1..3600] [busy 0..1024]\n";
            return 64;
        }
        Qor::Test::TestEnvironment ambiente;
        Qor::Test::KmsSim sim(semente);
        Qor::Test::KmsSimLogin login(sim, "bench", "tok-bench", "refresh-bench");
        std::printf("%d processes x %d threads renewing one account for %d s, %d busy threads beside\n", processos,
                    threads, segundos, ocupadas);

        std::atomic<bool> acabou{false};
        std::vector<std::thread> carga;
        for (int i = 0; i < ocupadas; ++i)
            carga.emplace_back([&] {
                volatile unsigned long x = 0;
                while (!acabou)
                    x = x + 1;
            });
        const std::string programa = "/proc/self/exe";
        char proprio[4096];
        const ssize_t t = readlink(programa.c_str(), proprio, sizeof proprio - 1);
        if (t <= 0)
            throw std::runtime_error("readlink /proc/self/exe");
        std::vector<pid_t> filhos;
        for (int i = 0; i < processos; ++i)
            filhos.push_back(inicia(std::string(proprio, static_cast<std::size_t>(t)),
                                    {"--trabalha", std::to_string(threads), std::to_string(segundos)}));
        int falharam = 0;
        for (pid_t p : filhos) {
            int status = 0;
            waitpid(p, &status, 0);
            falharam += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        acabou = true;
        for (auto& c : carga)
            c.join();

        const std::size_t concessoes = Qor::Test::pedidosDeToken(sim), recusas = Qor::Test::recusasDeToken(sim);
        // A new process's view: nothing cached, the stored refresh token renewed.
        const pid_t ultimo = inicia(std::string(proprio, static_cast<std::size_t>(t)), {"--trabalha", "1", "1"});
        int status = 0;
        waitpid(ultimo, &status, 0);
        const bool renova = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::printf("grants %zu, refused %zu; processes with a failed call: %d; the stored login renews: %s\n",
                    concessoes, recusas, falharam, renova ? "yes" : "no");
        const bool mantido = renova && recusas == 0 && falharam == 0;
        std::printf("login %s\n", mantido ? "kept" : "LOST OR REFUSED");
        return mantido ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "renovacao: " << e.what() << "\n";
        return 1;
    }
}
