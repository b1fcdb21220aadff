// A host with few descriptors left signs as a plain flock let it: the lowest limit a signer signs
// at alone is also enough for signers of the user that take turns. What only the turns need (a
// wait's wake, the watch of the lock file) must not take from the signature's own work the
// descriptors it needs (the renewal's own process and its channels, the store, the service).

#include "ChildProcess.h"
#include "GuiStandIn.h"
#include "KmsSim.h"
#include "KmsSimLogin.h"
#include "Poll.h"
#include "SigningFixture.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace Qor::Test;

namespace {

// Lia's key signs with a stored pre-authorisation, asking nothing.
const char* const sementePreAutorizada = R"({
  "accounts": [{"username": "lia", "accessToken": "tok-lia", "refreshToken": "refresh-lia",
    "compartments": [
      {"uuid": "c-lia", "identificador": "pessoal", "tipo": "PIN", "pin": "1234", "pinAttempts": 99,
       "keys": [{"uuid": "k-lia", "identificador": "contrato-lia", "subject": {"C": "BR", "CN": "Lia"}}]}]}]})";

constexpr int kSignatarios = 4;
constexpr int kAssinaturas = 10;

// Runs the host that initialises the module, signs once for each line of `comandos` and
// finalises it, at most `descritores` descriptors (0: the test's own limit), its output in
// `saida`; its wait status. The host dies with the calling thread.
int rodaHost(const std::string& dir, const std::string& comandos, int descritores, const std::string& saida)
{
    return runProgram({PKCS11_HOST, TOKENMOD_PATH, "--serve", "contrato-lia", dir + "/digestinfo.bin", comandos},
                      saida, [descritores] {
                          // Only what the host opens itself counts against its limit.
                          ::close_range(3, ~0U, 0);
                          const rlimit limite{static_cast<rlim_t>(descritores), static_cast<rlim_t>(descritores)};
                          return descritores > 0 && ::setrlimit(RLIMIT_NOFILE, &limite) != 0 ? 125 : 0;
                      });
}

// The codes C_Sign answered, in order, as the host printed them.
std::vector<std::string> codigos(const std::string& saida)
{
    std::vector<std::string> lidos;
    const std::string texto = readFile(saida);
    const std::regex linha("\nsign rv=(0x[0-9a-f]+) ");
    for (std::sregex_iterator it(texto.begin(), texto.end(), linha), fim; it != fim; ++it)
        lidos.push_back((*it)[1].str());
    return lidos;
}

// What the host printed so far; nothing before it began.
std::string lido(const std::string& saida)
{
    struct stat st {};
    return ::stat(saida.c_str(), &st) == 0 ? readFile(saida) : std::string();
}

// Whether a host that signs once, alone, at that limit ends by itself with its signature made.
bool assinaSozinho(const std::string& dir, int descritores)
{
    const std::string saida = dir + "/sozinho-" + std::to_string(descritores) + ".txt";
    const int status = rodaHost(dir, dir + "/uma", descritores, saida);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && codigos(saida) == std::vector<std::string>{"0x0"};
}

} // namespace

// The lowest limit a host signs at alone, found by halving; then four hosts at that limit, each
// started and ready (its session open) before any signs, are told at once to sign ten times:
// their first signatures wait for each other's turns, and each one's first makes the account's
// renewal (a new process's first signature starts the renewal's own process). Every signature
// answers CKR_OK, and every host's C_Finalize too (the host ends with 0).
TEST(PoucosDescritoresTest, FourSignersSignAtTheLowestLimitOneSignsAtAlone)
{
    KmsSim sim(sementePreAutorizada);
    KmsSimLogin login(sim, "lia", "tok-lia", "refresh-lia");
    login.preAutoriza("c-lia", "1234");
    // The renewal's own program in the installation folder, as installed.
    GuiStandIn gui(TestStore::installFolder());
    const std::string dir = freshFolder("poucos-descritores");
    const std::vector<unsigned char> digestInfo = sha256DigestInfo("contrato de teste\n");
    writeFile(dir + "/digestinfo.bin", std::string(digestInfo.begin(), digestInfo.end()));
    writeFile(dir + "/uma", "assina\n");

    // The store, the runtime folder's locks and their queues made, as a host before made them.
    ASSERT_EQ(rodaHost(dir, dir + "/uma", 0, dir + "/primeiro.txt"), 0) << readFile(dir + "/primeiro.txt");
    int falha = 3, assina = 64;
    ASSERT_TRUE(assinaSozinho(dir, assina)) << readFile(dir + "/sozinho-64.txt");
    while (assina - falha > 1) {
        const int meio = (falha + assina) / 2;
        (assinaSozinho(dir, meio) ? assina : falha) = meio;
    }
    testing::Test::RecordProperty("lowest_limit_alone", assina);

    std::vector<std::string> saidas, comandos;
    // A host still there when the test stops short ends with its child.
    struct Filhos {
        std::vector<int> pids;
        ~Filhos()
        {
            for (const int pid : pids)
                if (pid > 0)
                    killChildProcess(pid, SIGKILL);
        }
    } filhos;
    std::vector<int>& pids = filhos.pids;
    for (int i = 0; i < kSignatarios; ++i) {
        saidas.push_back(dir + "/signatario-" + std::to_string(i) + ".txt");
        comandos.push_back(dir + "/comandos-" + std::to_string(i));
        ASSERT_EQ(::mkfifo(comandos.back().c_str(), 0600), 0);
    }
    for (int i = 0; i < kSignatarios; ++i)
        pids.push_back(startChildProcess([&, i] {
            const int status = rodaHost(dir, comandos[i], assina, saidas[i]);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }));
    // Each host ready, then all told at once. The FIFO opens for writing once its host reads it;
    // a host that ended first never will.
    std::vector<int> escritas;
    for (int i = 0; i < kSignatarios; ++i) {
        int escrita = -1;
        ASSERT_TRUE(pollUntil([&] {
            if (childProcessEnded(pids[i]))
                return true;
            if (lido(saidas[i]).rfind("ready\n", 0) != 0)
                return false;
            escrita = ::open(comandos[i].c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return escrita >= 0;
        }));
        ASSERT_GE(escrita, 0) << "signer " << i << " ended before it was ready\n" << lido(saidas[i]);
        escritas.push_back(escrita);
    }
    std::string linhas;
    for (int n = 0; n < kAssinaturas; ++n)
        linhas += "assina\n";
    for (const int escrita : escritas) {
        EXPECT_EQ(::write(escrita, linhas.data(), linhas.size()), static_cast<ssize_t>(linhas.size()));
        ::close(escrita);
    }
    for (int i = 0; i < kSignatarios; ++i) {
        SCOPED_TRACE("signer " + std::to_string(i) + " at " + std::to_string(assina) + " descriptors");
        const std::optional<int> fim = waitForChildProcess(pids[i], timeLeft());
        pids[i] = -1;
        ASSERT_TRUE(fim.has_value()) << "a host hung\n" << readFile(saidas[i]);
        EXPECT_EQ(*fim, 0) << readFile(saidas[i]);
        EXPECT_EQ(codigos(saidas[i]), std::vector<std::string>(kAssinaturas, "0x0")) << readFile(saidas[i]);
    }
}
