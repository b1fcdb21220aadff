/*
 * Exercises the machine-facing helpers of Conf::Util: the installation directory, architecture and
 * system queries, the support report, child processes and the opening of links. Some checks ask
 * the real machine and others put a fake SystemInfo in place for a scope, so the same helpers can
 * be asked about hardware the host lacks. Failures are judged by the thrown type, the returned
 * value or the exact lines a LogCapture collected from the helper's own logger. The registry,
 * environment, certificate store and provider list outlive a single call, so the tests that fill
 * the registry, store and provider list remove their entries at the end.
 */
#include <Qor/Excecoes.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/Platform/CertificateContext.h>
#include <Qor/Platform/CertificateStore.h>
#include <Qor/Platform/KeyProviders.h>
#include <Qor/Platform/Registry.h>
#include <Qor/Platform/SystemInfo.h>

#include <ScopedEnv.h>
#include <LogCapture.h>
#include <Poll.h>
#include <TestEnvironment.h>
#include <TestPki.h>

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace Conf = Qor::KMS::Conf;
using namespace Qor::Platform;
using Qor::Test::LogCapture;
using namespace std::chrono_literals;

namespace {

// The escapes leave two backslashes between the parts at run time. The write that finally succeeds
// in the first test spells the path with one, and in lower case.
const char* const kInstallKey = "SOFTWARE\\\\Velmora\\\\Velmora PSC";

// A machine with chosen answers, for the cases the test machine cannot show.
class FakeSystemInfo : public SystemInfo {
public:
    std::string machineName = "aarch64";
    ProcessorArchitecture arch = ProcessorArchitecture::Arm64;
    // Starts empty; a test puts the raw, unformatted text here and checks how the helper cleans
    // it.
    std::string serial;
    std::string userName() const override { return "ana"; }
    std::string computerName() const override { return "estacao"; }
    std::string machine() const override { return machineName; }
    ProcessorArchitecture architecture() const override { return arch; }
    std::string osName() const override { return "Debian GNU/Linux 12 (bookworm)"; }
    std::string kernel() const override { return "Linux 6.1.0-18-arm64"; }
    bool virtualised() const override { return false; }
    std::string biosSerialNumber() const override { return serial; }
};

// Installs the fake for as long as the object lives. The shared pointer stays reachable through
// info, so a test can change the answers between calls without installing a new fake.
class FakeSystem {
public:
    FakeSystem() : info(std::make_shared<FakeSystemInfo>()) { SystemInfo::replace(info); }
    // Ends the substitution. Code after the scope counts on it, for example the later checks that
    // the user and computer names are merely not empty.
    ~FakeSystem() { SystemInfo::replace(nullptr); }
    std::shared_ptr<FakeSystemInfo> info;
};

// Reads the distribution name independently of the code under test, so the report can be compared
// with the source file itself. The first matching line wins; a file that cannot be opened or has
// no such line gives an empty string.
std::string osReleasePrettyName()
{
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            // 12 is the length of "PRETTY_NAME=", so only the value is kept.
            std::string v = line.substr(12);
            // A value that opens with a quote loses its first and last characters: "Debian" in
            // quotes becomes plain Debian. The size check keeps a lone quote from making the
            // length wrap around.
            if (v.size() >= 2 && v.front() == '"')
                v = v.substr(1, v.size() - 2);
            return v;
        }
    return std::string();
}

} // namespace

// Moves one registry value through the states that must be refused before reaching the one that is
// accepted. The order matters, because each step builds on what the previous one left in the
// registry.
TEST(ConfUtilInstalacao, HomeComesFromTheMachineRegistry)
{
    Registry& reg = *Registry::system();
    // Only the installation error is caught, and both its text and its message key are compared.
    // An exception of another type escapes the lambda and fails the test.
    auto expectMissing = [] {
        try {
            Conf::Util::diretorioInstalacao();
            ADD_FAILURE() << "no exception";
        } catch (const Conf::ExcecaoErroNaInstalacao& e) {
            EXPECT_EQ("Erro na instalação", e.message());
            EXPECT_EQ("plugin.erro.instalacao", e.key());
        }
    };
    // Holds only if nothing has created the key before this test runs.
    expectMissing();                                            // no key
    reg.setString(RegistryHive::LocalMachine, kInstallKey, "Home", "");
    expectMissing();                                            // empty
    // Replaces the empty text under the same name with a number, so the type of the value is now
    // what makes it unusable.
    reg.setDword(RegistryHive::LocalMachine, kInstallKey, "Home", 1);
    expectMissing();                                            // not a text
    // The number from the previous step is still in the other view, so this shows that a good
    // value in the 32-bit view is not used as a substitute for a bad one.
    reg.setString(RegistryHive::LocalMachine, kInstallKey, "Home", "/opt/velmora", RegistryView::Bits32);
    expectMissing();                                            // only in the 32-bit view
    // Key and value names are in lower case here, while the earlier writes used capitals: the
    // lookup must not depend on case.
    reg.setString(RegistryHive::LocalMachine, "software\\velmora\\velmora psc", "home", "/opt/velmora");
    EXPECT_EQ("/opt/velmora", Conf::Util::diretorioInstalacao());
    // Both views were written, so both are cleared; a leftover would break the first check on a
    // repeated run.
    reg.deleteKey(RegistryHive::LocalMachine, kInstallKey, RegistryView::Bits32);
    reg.deleteKey(RegistryHive::LocalMachine, kInstallKey);

    // The user directory is not available through this helper: it throws, and the message is
    // compared in full.
    try {
        Conf::Util::diretorioUser();
        ADD_FAILURE() << "no exception";
    } catch (const Qor::ExcecaoCliente& e) {
        EXPECT_EQ("Poco::Util::WinRegistryConfiguration", e.message());
    }
}

TEST(ConfUtilSistema, ArchitectureAndVirtualisation)
{
    // Starts at 7, a value the call would not give, so the 0 below proves that the flag was
    // written. The returned 1 reports that the call worked and is separate from the flag.
    int flag = 7;
    EXPECT_EQ(1, Conf::Util::IsWow64(&flag));
    EXPECT_EQ(0, flag);
    EXPECT_FALSE(Conf::Util::isVirtualizationEnabled());
    {
        Qor::Test::ScopedEnv virtualizada("KEYHUB_VIRTUALISED", "1");
        EXPECT_TRUE(Conf::Util::isVirtualizationEnabled());
        EXPECT_EQ(1, Conf::Util::GetVirtualizationEnabled(&flag));
        EXPECT_EQ(1, flag);
    }
    // The call reports failure and must leave its output alone, which is why major begins with a
    // recognisable 5.
    unsigned long major = 5, minor = 5;
    EXPECT_FALSE(Qor::KMS::Conf::GetWinMajorMinorVersion(major, minor));
    EXPECT_EQ(5ul, major);

    // The real answer can be stated in advance only for an x86_64 host; on other hosts the table
    // below does the work.
    if (SystemInfo::system()->machine() == "x86_64") {
        EXPECT_EQ(Conf::Util::ARQUITETURA_AMD64, Conf::Util::getWindowsArchitecture());
    }

    struct Case {
        const char* machine;
        ProcessorArchitecture arch;
        int answer; // -1: refused
        // The expected first line of the support report, including its line break.
        const char* processorLine;
    };
    const Case cases[] = {
        {"x86_64", ProcessorArchitecture::Amd64, 1, "Processor Type: AMD 64\n"},
        {"i686", ProcessorArchitecture::X86, 0, "Processor Architecture: Intel x86\n"},
        {"aarch64", ProcessorArchitecture::Arm64, -1, "Unknown processor architecture: aarch64\n"},
        {"riscv64", ProcessorArchitecture::Other, -1, "Unknown processor architecture: riscv64\n"},
    };
    // Installed only after the checks that need the real machine. From here to the end of the
    // test, system queries get the fake's answers.
    FakeSystem fake;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        // Name and architecture are changed together so that each row describes one consistent
        // machine; the refused rows expect the name in the log and in the report.
        fake.info->machineName = c.machine;
        fake.info->arch = c.arch;
        if (c.answer >= 0) {
            EXPECT_EQ(c.answer, Conf::Util::getWindowsArchitecture());
        } else {
            // Attached before the call so the line is caught, and detached before the lines are
            // compared.
            Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Conf::Util::getWindowsArchitecture"));
            EXPECT_THROW(Conf::Util::getWindowsArchitecture(), Qor::ExcecaoSistema);
            log->detach();
            EXPECT_EQ(std::vector<std::string>{std::string("arquitetura não encontrada: ") + c.machine},
                      log->lines());
        }
        // Searching backwards from position 0 can match only at the very start, so 0 means that
        // the report begins with this line. It also runs for the refused rows: the report names an
        // unknown processor where getWindowsArchitecture throws.
        EXPECT_EQ(0u, Conf::Util::obtemInformacoesSO().rfind(c.processorLine, 0));
    }
}

// Runs on the real machine. The distribution name must be followed by the kernel, as in "OS
// Version: Debian GNU/Linux 12 (bookworm) - Linux ", and the word Windows must not occur anywhere.
TEST(ConfUtilSistema, SupportReportTellsTheTruth)
{
    const std::string report = Conf::Util::obtemInformacoesSO();
    const std::string pretty = osReleasePrettyName();
    EXPECT_NE(std::string::npos, report.find("OS Version: " + pretty + " - Linux ")) << report;
    EXPECT_EQ(std::string::npos, report.find("Windows")) << report;
    EXPECT_NE(std::string::npos, report.find("certutil -verifystore\n")) << report;
}

TEST(ConfUtilSistema, NamesAndSmallHelpers)
{
    {
        FakeSystem fake;
        EXPECT_EQ("ana", Conf::Util::currentUserName());
        EXPECT_EQ("estacao", Conf::Util::getComputerName());
        // The raw text has a heading, padding and carriage returns. The heading and all white
        // space go, even the spaces inside the number, so "ABC 123 X" becomes "ABC123X".
        fake.info->serial = "SerialNumber  \r\nABC 123 X   \r\n";
        EXPECT_EQ("ABC123X", Conf::Util::biosSerialNumber());
    }
    // The fake is gone by now and the real names vary by host, so only their presence is checked.
    EXPECT_FALSE(Conf::Util::currentUserName().empty());
    EXPECT_FALSE(Conf::Util::getComputerName().empty());

    struct Lines {
        const char* text;
        unsigned int count;
    };
    // The count is the number of line feeds plus one: the empty text has 1 line, "a\nb\n" has two
    // feeds and so 3 lines. Carriage returns do not count, so the last text has three feeds and 4
    // lines.
    for (const Lines& l : {Lines{"", 1}, Lines{"abc", 1}, Lines{"a\nb\n", 3}, Lines{"\r\n\r\n\n", 4}})
        EXPECT_EQ(l.count, Conf::Util::numeroLinhas(l.text)) << l.text;
    EXPECT_EQ("getCallStack() DESABILITADO EM WINDOWS RELEASE!", Conf::Util::getCallStack());

    // The helper reads errno, which other library calls may change, so it is set immediately
    // before each check. Zero means no error and gives an empty text, without even the line break.
    errno = 0;
    EXPECT_EQ("", Conf::Util::GetLastErrorAsString());
    errno = ENOENT;
    EXPECT_EQ(std::string(std::strerror(ENOENT)) + "\n", Conf::Util::GetLastErrorAsString());

    EXPECT_TRUE(Conf::Util::alterarVariavelAmbiente("KEYHUB_TEST_VAR", "valor"));
    EXPECT_STREQ("valor", std::getenv("KEYHUB_TEST_VAR"));
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Conf::Util::alterarVariavelAmbiente"));
    // A variable name may not contain an equals sign, so the system refuses it with EINVAL. The
    // helper returns false and logs the name, the value and the system's error text.
    EXPECT_FALSE(Conf::Util::alterarVariavelAmbiente("A=B", "x"));
    log->detach();
    EXPECT_EQ(std::vector<std::string>{"SetEnvironmentVariable(A=B,x): " + std::string(std::strerror(EINVAL))},
              log->lines());
}

TEST(ConfUtilProcesso, QuickCommandLargeOutputAndMissingCommand)
{
    // The space and the semicolon arrive as part of a single argument, so no shell has split the
    // command. The line break that echo adds is kept.
    EXPECT_EQ("a b;c\n", Conf::Util::obtemInfViaProcesso("echo", {"a b;c"}));
    // One mebibyte is far more than a Linux pipe normally buffers, so the output must be drained
    // while the command still runs, or both sides would wait on each other. Random data also
    // contains zero bytes, which must not cut the result short.
    EXPECT_EQ(1048576u, Conf::Util::obtemInfViaProcesso("head", {"-c", "1048576", "/dev/urandom"}).size());
    EXPECT_THROW(Conf::Util::obtemInfViaProcesso("keyhub-no-such-command", {}), Poco::SystemException);
}

// Covers the time limit: the command prints something at once and then outlasts the four seconds
// allowed.
TEST(ConfUtilProcesso, SleepingCommandIsKilledAfterFourSeconds)
{
    const std::string marker = Qor::Test::TestEnvironment::current().tmp() + "/still-running";
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Conf::Util::obtemInfViaProcesso"));
    const auto start = std::chrono::steady_clock::now();
    // Were the command left running, it would create the marker after ten seconds.
    const std::string out = Conf::Util::obtemInfViaProcesso(
        "sh", {"-c", "echo partial; sleep 10; touch " + marker});
    const auto took = std::chrono::steady_clock::now() - start;
    log->detach();
    // What the command printed before the limit is dropped: "partial" does not reach the caller.
    EXPECT_EQ("", out);
    // The lower bound leaves a little room for timer inaccuracy below four seconds. The upper one
    // stays well under the ten-second sleep, so waiting for the command to finish would fail.
    EXPECT_GE(took, 3900ms);
    EXPECT_LT(took, 7s);
    // The warning joins the command and its arguments with single spaces and adds no quotes.
    EXPECT_EQ(std::vector<std::string>{"Timeout (4s) ao coletar informacoes de suporte do comando: sh -c "
                                       "echo partial; sleep 10; touch " + marker},
              log->lines());
    EXPECT_EQ(std::vector<Poco::Message::Priority>{Poco::Message::PRIO_WARNING}, log->priorities());
}

TEST(ConfUtilNavegador, OnlyWebAndMailLinksReachTheOpener)
{
    // A stand-in xdg-open that records its arguments.
    const std::string tmp = Qor::Test::TestEnvironment::current().tmp();
    const std::string bin = tmp + "/fakebin";
    const std::string record = tmp + "/opened";
    std::filesystem::create_directories(bin);
    Qor::Test::writeFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"" + record + "\"\n");
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    Qor::Test::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));

    // Other schemes, text that a program could take for an option, an empty text, and a web link
    // with a line break inside. They go first, so a line recorded for one of them would upset the
    // size check at the end.
    const char* const refused[] = {"file:///etc/passwd", "javascript:alert(1)", "--help", "",
                                   "https://x/\nsecond", "ftp://host/"};
    for (const char* url : refused)
        Conf::Util::executaBrowserUrl(url);
    // The first link holds characters that a shell would interpret and must arrive unchanged. The
    // second shows that the scheme is recognised whatever its case.
    const char* const accepted[] = {"https://example.com/a b;c&d=$(id)", "HTTP://example.com",
                                    "mailto:suporte@example.com"};
    for (const char* url : accepted)
        Conf::Util::executaBrowserUrl(url);

    std::string expected;
    for (const char* url : accepted)
        expected += std::string("1|") + url + "\n";
    std::string got;
    // The record is written by separate processes after the calls return, so it is read repeatedly
    // until it is long enough. A file that does not exist yet counts as empty.
    Qor::Test::pollUntil([&] {
        got = std::filesystem::exists(record) ? Qor::Test::readFile(record) : std::string();
        return got.size() >= expected.size();
    });
    // Each opener runs on its own, so the lines may come in any order.
    for (const char* url : accepted)
        EXPECT_NE(std::string::npos, got.find(std::string("1|") + url + "\n")) << got;
    // Every expected line was found, so an equal size means that nothing else was recorded.
    EXPECT_EQ(expected.size(), got.size()) << got;
}

// Puts a known certificate and a known provider where the report looks, then searches for each one
// after the heading of its own section.
TEST(ConfUtilSistema, SupportReportListsProvidersAndTheUsersStores)
{
    using Qor::Platform::CertificateContext;
    using Qor::Platform::CertificateStore;
    Qor::Test::CertSpec perfil;
    perfil.subject = {{"CN", "Certificado do relatorio"}};
    const auto cert = CertificateContext::fromDer(
        Qor::Test::TestPki::selfSigned(perfil, Qor::Test::TestKey::cached()).der());
    auto my = CertificateStore::openSystem("MY", CertificateStore::Location::CurrentUser);
    my->add(*cert, CertificateStore::AddMode::ReplaceExisting);
    Qor::Platform::KeyProviders::add({"Provedor do relatorio", Qor::Platform::KeyProviders::Kind::KeyStorage, "p.so"});

    const std::string report = Conf::Util::obtemInformacoesSO();
    const auto providers = report.find("certutil -csplist\n");
    const auto stores = report.find("certutil -verifystore\n");
    // These positions are the starting points of the searches below, so the test stops here if a
    // heading is absent.
    ASSERT_NE(providers, std::string::npos) << report;
    ASSERT_NE(stores, std::string::npos) << report;
    EXPECT_NE(report.find("Key storage provider: Provedor do relatorio\n", providers), std::string::npos) << report;
    EXPECT_NE(report.find("MY:\n", stores), std::string::npos) << report;
    EXPECT_NE(report.find("Cert Hash(sha1): " + cert->thumbprint() + "\n", stores), std::string::npos) << report;
    // The CA store gets its heading although this test puts nothing into it.
    EXPECT_NE(report.find("CA:\n", stores), std::string::npos) << report;

    // Takes both entries out again, since they would otherwise show up in later reports.
    my->remove(cert->thumbprint());
    Qor::Platform::KeyProviders::remove("Provedor do relatorio", Qor::Platform::KeyProviders::Kind::KeyStorage);
}
