/*
 * Checks Util helpers whose results depend on the machine around them: local dates, crash signals,
 * the search for a browser among parent processes, and window lookup. The date tests set TZ around
 * the call. Process and window lookups go through ProcessTable and DesktopWindows, whose
 * implementations can be replaced, so the Navegador fixture installs one fake object for both. A
 * test fills that object first and then calls Util, which reads it.
 */
#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/DesktopWindows.h>
#include <Qor/Platform/ProcessTable.h>

#include <ScopedEnv.h>
#include <TestPki.h>

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

using Qor::KMS::Util;
using namespace Qor::Platform;

TEST(UtilDatas, LocalDatesInTheUsersZone)
{
    struct Caso {
        const char* tz;
        long long segundos;
        const char* formato;
        const char* texto;
    };
    // The sign in a POSIX TZ string is reversed: "<-03>3" is a zone named -03 lying three hours
    // west of UTC. Instant 0 is therefore 21:00 on 31/12/1969 there, and 1773100800, midnight UTC
    // on 10/03/2026, is 21:00 the day before.
    const Caso casos[] = {
        {"UTC0", 0, "%d/%m/%Y", "01/01/1970"},
        {"<-03>3", 0, "%d/%m/%Y", "31/12/1969"},
        {"<-03>3", 1773100800, "%d/%m/%Y - %H:%M:%S", "09/03/2026 - 21:00:00"},
        {"UTC0", 1773100800, "%d/%m/%Y - %H:%M", "10/03/2026 - 00:00"},
        // Daylight saving time where it is in force at that instant, not now.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1783728000, "%d/%m/%Y - %H:%M", "11/07/2026 - 02:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1768089600, "%d/%m/%Y - %H:%M", "11/01/2026 - 01:00"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.texto);
        Qor::Test::ScopedEnv fuso("TZ", c.tz);
        EXPECT_EQ(c.texto, Util::dataFormatada(c.segundos, c.formato));
    }
}

TEST(UtilDatas, CertificateSummaryShowsLocalDates)
{
    Qor::Test::CertSpec ca;
    ca.subject = {{"C", "BR"}, {"ST", "SP"}, {"L", "Campinas"}, {"O", "Qor"}, {"OU", "AC"}, {"CN", "AC Teste"}};
    ca.ca = true;
    const Qor::Test::TestCertificate autoridade = Qor::Test::TestPki::selfSigned(ca);
    Qor::Test::CertSpec titular;
    titular.subject = {{"CN", "Ana Souza"}, {"C", "BR"}};
    // Both bounds an hour and a half after midnight UTC: the day before, three hours behind.
    titular.notBefore = "20260310013000Z";
    titular.notAfter = "20270310013000Z";
    const Qor::Test::TestCertificate cert = Qor::Test::TestPki::issue(autoridade, titular);
    const Qor::KMS::API::Certificado certificado(cert.der());

    // The attribute order comes from infoCertificado, not from the certificate: the CA's subject
    // was given as C, ST, L, O, OU, CN, yet the text runs CN, O, OU, C, ST, L. Attributes the
    // holder lacks get no line.
    const std::string nomes = "Emitido Para:\n         Nome(CN): Ana Souza\n         País(C): BR\nEmitido Por:"
                              "\n         Nome(CN): AC Teste\n         Organização(O): Qor\n         "
                              "Departamento(OU): AC\n         País(C): BR\n         Estado(ST): SP\n         "
                              "Localização(L): Campinas";
    struct Caso {
        const char* tz;
        const char* datas;
    };
    // 01:30 UTC on the 10th is 22:30 on the 9th in the second zone, so both dates move back a day
    // while the names stay the same.
    for (const Caso& c : {Caso{"UTC0", "\nEmissão: 10/03/2026\nValidade: 10/03/2027"},
                          Caso{"<-03>3", "\nEmissão: 09/03/2026\nValidade: 09/03/2027"}}) {
        SCOPED_TRACE(c.tz);
        Qor::Test::ScopedEnv fuso("TZ", c.tz);
        EXPECT_EQ(nomes + c.datas, Util::infoCertificado(certificado));
    }
}

TEST(UtilDiversos, ReverseBytesAndTheEmptyCallStack)
{
    unsigned char tres[] = {1, 2, 3};
    Util::reverseBytes(tres, 3);
    EXPECT_EQ(3, tres[0]);
    EXPECT_EQ(2, tres[1]);
    EXPECT_EQ(1, tres[2]);
    unsigned char um[] = {7};
    Util::reverseBytes(um, 1);
    EXPECT_EQ(7, um[0]);
    Util::reverseBytes(nullptr, 4);
    EXPECT_EQ("", Util::printCallStack());
}

// EXPECT_EXIT runs its block in a child process, so the installed handlers do not reach the other
// tests. KilledBySignal demands death by that very signal: a handler that ended with an exit code
// would fail even with the right text on standard error.
TEST(UtilDiversos, ACrashSignalIsReportedAndEndsTheProcessWithIt)
{
    // The handler starts nothing and logs nothing: one line on the standard error, then the
    // signal's own end.
    EXPECT_EXIT(
        {
            Util::registraSinais();
            std::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "signal: 11");
    EXPECT_EXIT(
        {
            Util::registraSinais();
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "signal: 6");
}

namespace {

// A process tree and desktop that this machine cannot show: a browser above the test.
class Arvore : public ProcessTable, public DesktopWindows {
public:
    std::vector<ProcessEntry> processos;
    std::vector<TopLevelWindow> janelas;
    std::vector<ProcessEntry> snapshot() const override { return processos; }
    std::vector<TopLevelWindow> topLevelWindows() const override { return janelas; }
    std::string foregroundTitle() const override { return ""; }
};

class Navegador : public ::testing::Test {
protected:
    void SetUp() override
    {
        arvore = std::make_shared<Arvore>();
        ProcessTable::replace(arvore);
        DesktopWindows::replace(arvore);
    }
    // The replacements are static state of the test program, so a fake left here would be seen by
    // later tests.
    void TearDown() override
    {
        ProcessTable::replace(nullptr);
        DesktopWindows::replace(nullptr);
    }
    // This process and its ancestors, nearest first, with the given names.
    void ancestrais(const std::vector<std::string>& nomes)
    {
        // Each entry's parent becomes the next entry's pid, counted from 100. {"host", "a", "b",
        // "chrome.exe"} gives host the real pid, then a = 100, b = 101 and chrome.exe = 102. The
        // last parent, here 103, has no entry, so the chain breaks off there.
        arvore->processos.clear();
        int pid = ProcessTable::currentPid();
        for (std::size_t i = 0; i < nomes.size(); ++i) {
            const int pai = 100 + static_cast<int>(i);
            arvore->processos.push_back(ProcessEntry{pid, pai, nomes[i]});
            pid = pai;
        }
    }
    std::shared_ptr<Arvore> arvore;
};

} // namespace

TEST_F(Navegador, TheBrowserAmongThisProcessAndThreeAncestors)
{
    ancestrais({"chrome.exe", "x", "y", "z"});
    EXPECT_EQ(static_cast<unsigned int>(ProcessTable::currentPid()), Util::getChromePID());
    ancestrais({"host", "a", "b", "chrome.exe"});
    EXPECT_EQ(102u, Util::getChromePID());
    // The Linux browsers as the process table names their main processes.
    for (const char* nome : {"chrome", "firefox-esr", "firefox", "chromium"}) {
        ancestrais({"host", nome, "b", "c"});
        EXPECT_EQ(100u, Util::getChromePID()) << nome;
    }

    // The first chain has the browser as fourth ancestor, one step past the limit. The other two
    // keep near misses within reach, which shows that names are compared whole and with their
    // case.
    for (const std::vector<std::string>& semNavegador :
         {std::vector<std::string>{"host", "a", "b", "c", "chrome.exe"}, {"host", "Chrome.exe", "chrome.exe.old", "c", "d"},
          {"host", "firefox-bin", "Firefox", "chromium-browser", "d"}}) {
        ancestrais(semNavegador);
        EXPECT_THROW(Util::getChromePID(), Qor::ExcecaoCliente);
    }

    // A chain that ends early ends the search as one without a browser: at a parent that has
    // ended, or at the first process of the tree.
    ancestrais({"host", "a"});
    EXPECT_THROW(Util::getChromePID(), Qor::ExcecaoCliente);
    arvore->processos = {ProcessEntry{ProcessTable::currentPid(), 1, "host"}, ProcessEntry{1, 0, "init"}};
    EXPECT_THROW(Util::getChromePID(), Qor::ExcecaoCliente);
    EXPECT_THROW(Util::getProcessEntry(999999), std::runtime_error);
}

TEST_F(Navegador, WindowsOfAProcess)
{
    EXPECT_EQ("00000000", Util::getWindowId(42));
    // Each window is its handle and then the pid of its owner. Process 42 owns two, and the first
    // in the list wins. Handles print as upper-case hex padded to eight digits; the eleven digits
    // of process 7's handle are kept in full, so the value must not pass through 32 bits.
    arvore->janelas = {{0xABCDEF01234ull, 7}, {0x1A2B, 42}, {0x3C4D, 42}};
    EXPECT_EQ("00001A2B", Util::getWindowId(42));
    EXPECT_EQ("ABCDEF01234", Util::getWindowId(7));
    EXPECT_EQ("00000000", Util::getWindowId(8));
    DesktopWindows::replace(nullptr);
    EXPECT_EQ("00000000", Util::getWindowId(static_cast<unsigned int>(ProcessTable::currentPid())));
}
