// The user's runtime folder (a small tmpfs of the session) is full: the module's locks and the
// queues of its turns cannot make their files there, or write a byte. A host that loads the
// module, signs and ends still gets a code from every call and ends with its own status.

#include "ChildProcess.h"
#include "GuiStandIn.h"
#include "KmsSim.h"
#include "KmsSimLogin.h"
#include "SigningFixture.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Runs the host that initialises the module, signs once (one line of `comandos`) and finalises
// it, its output in `saida`; its wait status. The host dies with this process.
int rodaHost(const std::string& dir, const std::string& saida)
{
    return runProgram({PKCS11_HOST, TOKENMOD_PATH, "--serve", "contrato-lia", dir + "/digestinfo.bin", dir + "/comandos"},
                      saida);
}

// Fills the file system of the folder: every block, then (tambemInodes) every inode. Whether it
// is full as asked: a byte cannot be written, and a file cannot be made when tambemInodes.
bool enche(const std::string& pasta, bool tambemInodes)
{
    const std::string bloco(4096, 'x');
    const int enchimento = ::open((pasta + "/enchimento").c_str(), O_WRONLY | O_CREAT, 0600);
    while (enchimento >= 0 && ::write(enchimento, bloco.data(), bloco.size()) > 0) {
    }
    ::close(enchimento);
    for (int i = 0; tambemInodes; ++i)
        if (::mkdir((pasta + "/d" + std::to_string(i)).c_str(), 0700) != 0)
            break;
    const std::string prova = pasta + "/prova";
    const int fd = ::open(prova.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return tambemInodes && errno == ENOSPC;
    const bool semEspaco = ::write(fd, "x", 1) < 0 && errno == ENOSPC;
    ::close(fd);
    ::unlink(prova.c_str());
    return !tambemInodes && semEspaco;
}

} // namespace

// In a mount namespace of its own, the runtime folder that the test machine gives is a tmpfs of
// 64 KiB and 16 inodes, filled before a real host loads the module and signs: with no space left
// (its lock files still to be made), with no space nor inodes left after a host made them, and
// with no space nor inodes left before anything. Every host ends with its own status, never a
// signal; C_Initialize and the search of the key answer CKR_OK, C_Sign a code of the standard.
TEST(PastaDeExecucaoCheiaTest, AHostWhoseRuntimeFolderIsFullGetsACodeFromEveryCallAndNeverASignal)
{
    KmsSim sim(sementePreAutorizada);
    KmsSimLogin login(sim, "lia", "tok-lia", "refresh-lia");
    login.preAutoriza("c-lia", "1234");
    // The renewal's own program in the installation folder, as installed: a fresh host's first
    // signature renews the account's login through it.
    GuiStandIn gui(TestStore::installFolder());
    const std::string dir = freshFolder("pasta-de-execucao-cheia");
    const std::vector<unsigned char> digestInfo = sha256DigestInfo("contrato de teste\n");
    writeFile(dir + "/digestinfo.bin", std::string(digestInfo.begin(), digestInfo.end()));
    writeFile(dir + "/comandos", "assina\n");
    const std::string pasta = TestEnvironment::current().root() + "/runtime";
    ASSERT_EQ(std::string(::getenv("XDG_RUNTIME_DIR")), pasta);

    const struct {
        const char* nome;
        bool hostAntes; // a host signs before the folder fills: the lock files are there
        bool tambemInodes;
        bool assina; // C_Sign answers CKR_OK
    } casos[] = {
        {"no space left", false, false, true},
        {"no space nor inodes left, the lock files made before", true, true, false},
        {"no space nor inodes left before anything", false, true, false},
    };
    int n = 0;
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        const std::string saida = dir + "/host" + std::to_string(++n) + ".txt", antes = saida + ".antes",
                          estados = saida + ".estado";
        const int pid = startInNamespaces(CLONE_NEWNS, [&] {
            if (::mount("tmpfs", pasta.c_str(), "tmpfs", 0, "size=64k,nr_inodes=16,mode=0700") != 0)
                return 2;
            std::string texto;
            if (caso.hostAntes)
                texto += "before=" + std::to_string(rodaHost(dir, antes)) + "\n";
            if (!enche(pasta, caso.tambemInodes))
                return 3;
            texto += "status=" + std::to_string(rodaHost(dir, saida)) + "\n";
            writeFile(estados, texto);
            return 0;
        });
        ASSERT_GT(pid, 0);
        // A host that hangs is ended with the test's child at the run's limit.
        const std::optional<int> fim = waitForChildProcess(pid, timeLeft());
        ASSERT_TRUE(fim.has_value()) << "a host hung";
        ASSERT_EQ(*fim, 0) << "the folder could not be mounted (2) or filled as asked (3)";
        const std::string texto = readFile(estados);
        std::smatch m;
        if (caso.hostAntes) {
            ASSERT_TRUE(std::regex_search(texto, m, std::regex("before=(-?\\d+)\n")));
            const int status = std::stoi(m[1]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << readFile(antes);
            EXPECT_NE(readFile(antes).find("\nsign rv=0x0 "), std::string::npos) << readFile(antes);
        }
        ASSERT_TRUE(std::regex_search(texto, m, std::regex("status=(-?\\d+)\n")));
        const int status = std::stoi(m[1]);
        const std::string host = readFile(saida);
        EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status) << "\n" << host;
        // The host's own end: C_Initialize, the key's search and C_Finalize answered CKR_OK.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << host;
        EXPECT_EQ(host.rfind("ready\n", 0), 0u) << host;
        ASSERT_TRUE(std::regex_search(host, m, std::regex("\nsign rv=(0x[0-9a-f]+) "))) << host;
        // What C_Sign answered, for whoever reads the run's record.
        testing::Test::RecordProperty("sign_rv_" + std::to_string(n), m[1].str());
        if (caso.assina) {
            EXPECT_EQ(m[1].str(), "0x0") << host;
        }
    }
}
