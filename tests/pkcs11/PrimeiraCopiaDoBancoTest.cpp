// A host's first use of the module makes the user's store, a copy of the installation's
// template, under the lock the user's processes take to make it. When that copy fails (a home
// folder nearly full, a host at a low descriptor limit), C_Initialize answers a code and the
// log says why: nobody is asked, since the dialog's own process would wait for that very lock
// at its start.

#include "ChildProcess.h"
#include "SigningFixture.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace Qor::Test;

namespace {

// How long C_Initialize may take to answer, the copy's failure and its log included, on a
// loaded machine.
constexpr std::chrono::seconds kResposta(30);

// Runs the plain host (load, C_Initialize, a signature, unload) with the user's data in
// `dados`, at most `descritores` descriptors (0: the test's own limit) and no screen; its wait
// status. The host dies with this process.
int rodaHost(const std::string& dados, int descritores, const std::string& dir, const std::string& saida)
{
    return runProgram({PKCS11_HOST, TOKENMOD_PATH, "1", dir + "/digestinfo.bin", dir + "/assinatura.bin"}, saida, [&] {
        ::setenv("XDG_DATA_HOME", dados.c_str(), 1);
        ::unsetenv("DISPLAY");
        // Only what the host opens itself counts against its limit, whatever the test's own
        // runner left open to it.
        ::close_range(3, ~0U, 0);
        const rlimit limite{static_cast<rlim_t>(descritores), static_cast<rlim_t>(descritores)};
        return descritores > 0 && ::setrlimit(RLIMIT_NOFILE, &limite) != 0 ? 125 : 0;
    });
}

// Every log file of keyhub below the folder, one after the other.
std::string logsAbaixo(const std::string& pasta)
{
    std::string texto;
    std::error_code erro;
    for (auto it = std::filesystem::recursive_directory_iterator(pasta, erro);
         !erro && it != std::filesystem::recursive_directory_iterator(); it.increment(erro))
        if (it->path().filename().string().rfind("vudiva_", 0) == 0)
            texto += readFile(it->path().string());
    return texto;
}

} // namespace

// A fresh user's first host, in a mount namespace of its own: its data folder a tmpfs of 40 KiB
// (room for the log, not for the 68 KiB template), or its descriptors limited to 12, with the
// real manager in the installation folder, as installed. The host's C_Initialize answers a
// code well within its bound, the host ends by itself, and the log names the failed copy and
// its cause.
TEST(PrimeiraCopiaDoBancoTest, AFirstCopyOfTheStoreThatFailsGetsTheHostACodeAndTheLogTheCause)
{
    TestStore::install();
    // The dialog's own process a question would start: the real manager, which takes the
    // store's lock at its start.
    const std::string gerenciador = TestStore::installFolder() + "/keydesk";
    std::filesystem::remove(gerenciador);
    std::filesystem::create_symlink(KEYDESK_BIN, gerenciador);
    struct Remove {
        std::string caminho;
        ~Remove()
        {
            std::error_code ignorado;
            std::filesystem::remove(caminho, ignorado);
        }
    } remove{gerenciador};
    const std::string dir = freshFolder("primeira-copia-do-banco");
    const std::vector<unsigned char> digestInfo = sha256DigestInfo("contrato de teste\n");
    writeFile(dir + "/digestinfo.bin", std::string(digestInfo.begin(), digestInfo.end()));

    const struct {
        const char* nome;
        const char* montagem; // the data folder's tmpfs, or none
        int descritores;
        const char* causa;
        // The line that names it: the copy's own, or, where the descriptors ran out before the
        // copy and that line found none to reach the log, C_Initialize's.
        const char* linha;
    } casos[] = {
        {"no space left", "size=40k,mode=0700", 0, "No space left on device", "Modelo do banco de dados não copiado: "},
        {"no descriptors left", nullptr, 12, "Too many open files", "Modelo do banco de dados não copiado: "},
        {"no descriptor left for the machine's registry", nullptr, 10, "Too many open files", "cannot open registry "},
        {"no descriptor left for the new file's lock", nullptr, 8, "Too many open files",
         "Erro ao criar arquivo de configuração \\("},
    };
    int n = 0;
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        const std::string dados = freshFolder("primeira-copia-dados-" + std::to_string(++n));
        const std::string saida = dir + "/host" + std::to_string(n) + ".txt", log = saida + ".log",
                          estado = saida + ".estado";
        const auto inicio = std::chrono::steady_clock::now();
        const int pid = startInNamespaces(CLONE_NEWNS, [&] {
            if (caso.montagem != nullptr && ::mount("tmpfs", dados.c_str(), "tmpfs", 0, caso.montagem) != 0)
                return 2;
            const int status = rodaHost(dados, caso.descritores, dir, saida);
            // The tmpfs goes with this namespace: its log is read here.
            writeFile(log, logsAbaixo(dados));
            writeFile(estado, std::to_string(status));
            return 0;
        });
        ASSERT_GT(pid, 0);
        // A host that hangs is ended with the test's child.
        const std::optional<int> fim = waitForChildProcess(pid, kResposta);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio).count();
        ASSERT_TRUE(fim.has_value()) << "C_Initialize did not answer within " << kResposta.count() << " s\n"
                                     << readFile(saida);
        ASSERT_EQ(*fim, 0) << "the data folder could not be mounted";
        testing::Test::RecordProperty("host_ms_" + std::to_string(n), static_cast<int>(ms));
        const int status = std::stoi(readFile(estado));
        const std::string host = readFile(saida);
        EXPECT_TRUE(WIFEXITED(status)) << status << "\n" << host;
        // The plain host stops at the first call that fails, naming it and its code.
        EXPECT_TRUE(std::regex_search(host, std::regex("C_Initialize\\(nullptr\\) failed: 0x[0-9a-f]+\n"))) << host;
        const std::string texto = readFile(log);
        std::smatch linha;
        ASSERT_TRUE(std::regex_search(texto, linha, std::regex(std::string(caso.linha) + "[^\n]*")))
            << texto;
        EXPECT_NE(linha.str().find(caso.causa), std::string::npos) << linha.str();
    }
}
