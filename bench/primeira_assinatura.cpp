// The first signature of a new process, as every `ssh -I` makes one: the store keeps no access
// token, so the process renews the account's portal token before it signs. Whole processes
// (load the module, C_Initialize, a session, C_Sign, C_Finalize, unload) are timed from their
// start to their end, in pairs of alternating order: with the renewal's own program in the
// installation folder (the grant sent and stored by that process), and without it (the grant
// sent from the host's own thread, after the start of the program failed).
//
//   primeira_assinatura [pairs=32]
//
// Prints each way's median, the median of the pairs' ratios (own process over the host's own
// thread) with its range, and how many pairs were slower with the own process. Between runs it
// waits until the renewal's process ended, so that no run pays for the one before it.
//
//   primeira_assinatura --contra BASELINE_MODULE [pairs=32]
//
// The same first signature (renewed on the host's thread) through `tokenmod` against another
// build of the module (the tree before a change), in pairs of alternating order, each host a
// new process (primeira_assinatura-hospede, which links nothing of keyhub, so that each module
// loads its own) that times C_Initialize, the first signature and C_Finalize. The runtime folder
// is the test environment's, on TMPDIR's file system, where the first signature's locks are
// made. Prints each phase's median for both and the median of the pairs' ratios (this build over
// the baseline), with how many pairs were slower.
#include "FirefoxDeTeste.h"
#include "KmsSim.h"
#include "KmsSimLogin.h"
#include "SigningFixture.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/NamedLock.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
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

double mediana(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One new host signing once: its wall seconds from start to end, and its pid.
double umaAssinatura(const std::string& dados, const std::string& saida, pid_t& pid)
{
    const std::string assinatura = saida + ".bin";
    std::vector<const char*> args = {PKCS11_HOST, TOKENMOD_PATH, "1", dados.c_str(), assinatura.c_str(), nullptr};
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 1, saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&acoes, 1, 2);
    const auto inicio = std::chrono::steady_clock::now();
    const int erro = posix_spawn(&pid, PKCS11_HOST, &acoes, nullptr, const_cast<char* const*>(args.data()), environ);
    posix_spawn_file_actions_destroy(&acoes);
    if (erro != 0)
        throw std::runtime_error("cannot start the host");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the host failed: " + Qor::Test::readFile(saida));
    return segundos;
}

// Waits until the renewal the host asked for is over: its process ended (when it had one) and
// the account's turn is free, its answer stored.
void esperaARenovacao(pid_t host, bool propria)
{
    const std::string log = Qor::Test::logDoProcesso(host);
    std::smatch m;
    const bool noProcesso = std::regex_search(log, m, std::regex("Renovação do token do portal no processo ([0-9]+)"));
    if (noProcesso != propria)
        throw std::runtime_error(std::string("the host renewed ") + (noProcesso ? "in" : "without") +
                                 " a process of its own:\n" + log);
    if (noProcesso) {
        const pid_t pid = static_cast<pid_t>(std::stol(m[1].str()));
        while (kill(pid, 0) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto vez = Qor::Platform::NamedLock::open("kms_renovacao");
    std::lock_guard<Qor::Platform::NamedLock> l(*vez);
}

// One new host of the module timing its three calls: C_Initialize, the first signature,
// C_Finalize, and its whole life, in ms.
using Tempos = std::array<double, 4>;

Tempos fases(const std::string& modulo, const std::string& dados, const std::string& saida)
{
    std::vector<const char*> args = {HOSPEDE, modulo.c_str(), dados.c_str(), nullptr};
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 1, saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&acoes, 1, 2);
    pid_t pid = 0;
    const auto inicio = std::chrono::steady_clock::now();
    const int erro = posix_spawn(&pid, HOSPEDE, &acoes, nullptr, const_cast<char* const*>(args.data()), environ);
    posix_spawn_file_actions_destroy(&acoes);
    if (erro != 0)
        throw std::runtime_error("cannot start the host");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Tempos t{};
    t[3] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio).count();
    const std::string texto = Qor::Test::readFile(saida);
    std::istringstream linha(texto);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !(linha >> t[0] >> t[1] >> t[2]))
        throw std::runtime_error("the host failed with " + modulo + ": " + texto);
    esperaARenovacao(pid, false);
    return t;
}

int contraOutroModulo(const std::string& base, int pares, const std::string& dados, const std::string& saida)
{
    const char* const nomes[] = {"C_Initialize", "first signature", "C_Finalize", "whole"};
    struct statfs fs {};
    ::statfs(Qor::Platform::Locations::runtimeDir().c_str(), &fs);
    // The first of each loads the files from the disk.
    fases(TOKENMOD_PATH, dados, saida);
    fases(base, dados, saida);
    std::printf("%d pairs of new processes, the runtime folder on %s\n", pares,
                fs.f_type == EXT4_SUPER_MAGIC ? "ext4" : fs.f_type == TMPFS_MAGIC ? "tmpfs" : "another file system");
    std::array<std::vector<double>, 4> nossos, deles, razoes;
    std::array<int, 4> maisLentos{};
    for (int i = 0; i < pares; ++i) {
        Tempos a, b;
        if (i % 2 == 0) {
            a = fases(TOKENMOD_PATH, dados, saida);
            b = fases(base, dados, saida);
        } else {
            b = fases(base, dados, saida);
            a = fases(TOKENMOD_PATH, dados, saida);
        }
        for (std::size_t k = 0; k < a.size(); ++k) {
            nossos[k].push_back(a[k]);
            deles[k].push_back(b[k]);
            razoes[k].push_back(a[k] / b[k]);
            maisLentos[k] += a[k] > b[k];
        }
    }
    for (std::size_t k = 0; k < nossos.size(); ++k)
        std::printf("%-16s this build %7.2f ms, baseline %7.2f ms, ratio median %.3f (%.2f to %.2f), %d of %d pairs "
                    "slower\n",
                    nomes[k], mediana(nossos[k]), mediana(deles[k]), mediana(razoes[k]),
                    *std::min_element(razoes[k].begin(), razoes[k].end()),
                    *std::max_element(razoes[k].begin(), razoes[k].end()), maisLentos[k], pares);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const bool contra = argc > 2 && std::string(argv[1]) == "--contra";
        const char* numero = contra ? (argc > 3 ? argv[3] : nullptr) : (argc > 1 ? argv[1] : nullptr);
        const int pares = numero ? std::atoi(numero) : 32;
        if (pares < 1 || pares > 1000) {
            std::cerr << "usage: primeira_assinatura [--contra BASELINE_MODULE] [pairs 1..1000]\n";
            return 64;
        }
        Qor::Test::TestEnvironment ambiente;
        Qor::Test::KmsSim sim(semente);
        Qor::Test::KmsSimLogin login(sim, "bench", "tok-bench", "refresh-bench");
        login.preAutoriza("c-bench", "1234", static_cast<std::uint32_t>(2 * pares + 10), 3600);
        // The installation's CA bundle as a user's holds it: the system's certificates, beside the
        // local service's CA that the login wrote.
        const std::string bundle = Qor::KMS::Conf::InstallConf::configPath() + "/cacerts.pem";
        Qor::Test::writeFile(bundle, Qor::Test::readFile(bundle) + Qor::Test::readFile(CA_DO_SISTEMA));
        const std::string tmp = Qor::Test::TestEnvironment::current().tmp();
        const std::vector<unsigned char> digestInfo = Qor::Test::sha256DigestInfo("documento de referência");
        const std::string dados = tmp + "/digestinfo.bin";
        Qor::Test::writeFile(dados, std::string(digestInfo.begin(), digestInfo.end()));
        const std::string saida = tmp + "/host.txt";
        const std::string programa = Qor::Test::TestStore::installFolder() + "/portalrenew";
        if (contra) {
            // The renewal on the host's thread, for both alike.
            std::error_code ignorado;
            std::filesystem::remove(programa, ignorado);
            return contraOutroModulo(std::filesystem::absolute(argv[2]), pares, dados, saida);
        }

        const auto roda = [&](bool propria) {
            std::error_code ignorado;
            std::filesystem::remove(programa, ignorado);
            if (propria)
                std::filesystem::create_symlink(PORTALRENEW, programa);
            pid_t host = 0;
            const double segundos = umaAssinatura(dados, saida, host);
            esperaARenovacao(host, propria);
            return segundos;
        };
        // The first of each way loads the files from the disk.
        roda(true);
        roda(false);
        std::printf("%d pairs of new processes signing once, renewing the portal token first\n", pares);
        std::vector<double> proprias, noHost, razoes;
        int maisLentas = 0;
        for (int i = 0; i < pares; ++i) {
            double p = 0, h = 0;
            if (i % 2 == 0) {
                p = roda(true);
                h = roda(false);
            } else {
                h = roda(false);
                p = roda(true);
            }
            proprias.push_back(p);
            noHost.push_back(h);
            razoes.push_back(p / h);
            maisLentas += p > h;
        }
        const std::size_t recusas = Qor::Test::recusasDeToken(sim);
        std::printf("renewal in its own process: median %.1f ms (%.1f to %.1f)\n", 1000 * mediana(proprias),
                    1000 * *std::min_element(proprias.begin(), proprias.end()),
                    1000 * *std::max_element(proprias.begin(), proprias.end()));
        std::printf("renewal on the host's thread: median %.1f ms (%.1f to %.1f)\n", 1000 * mediana(noHost),
                    1000 * *std::min_element(noHost.begin(), noHost.end()),
                    1000 * *std::max_element(noHost.begin(), noHost.end()));
        std::printf("ratio own process / host's thread: median %.2f (%.2f to %.2f); %d of %d pairs slower; "
                    "%zu grants refused\n",
                    mediana(razoes), *std::min_element(razoes.begin(), razoes.end()),
                    *std::max_element(razoes.begin(), razoes.end()), maisLentas, pares, recusas);
        return recusas == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "primeira_assinatura: " << e.what() << "\n";
        return 1;
    }
}
