/*
 * Checks how certificates are decoded and how stores keep them, in memory and in folders on disk.
 * Certificates come from a test PKI as self-signed DER, become CertificateContext objects and go
 * into a store through add, whose mode decides what happens when a matching one is already there.
 * The parametrised tests hold both kinds of store to the same behaviour; the folder tests then
 * look at the files themselves, at damage to them and at several processes writing at once. System
 * stores outlive the object that opened them, so tests in one environment must use different store
 * names.
 */
#include <Raised.h>
#include "TestEnvironment.h"
#include "TestPki.h"

#include <Qor/Platform/CertificateStore.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

using Qor::Platform::CertificateContext;
using Qor::Platform::CertificateProperties;
using Qor::Platform::CertificateStore;
using Qor::Platform::KeyProviderInfo;
using Qor::Platform::KeyScope;
using Qor::Platform::PlatformError;
using Qor::Test::CertSpec;
using Qor::Test::TestKey;
using Qor::Test::TestPki;
namespace fs = std::filesystem;

namespace {

// The certificates made here share one cached key and differ by name, serial and validity. Being
// self-signed, two with the same cn also have the same issuer, which the AddMode::Newer test
// relies on. Without a notBefore, the validity stays as CertSpec sets it.
std::shared_ptr<CertificateContext> makeCertificate(const std::string& cn, const std::string& serial = "01",
                                                    const std::string& notBefore = "")
{
    CertSpec perfil;
    perfil.subject = {{"O", "Qor Teste"}, {"CN", cn}};
    perfil.serialHex = serial;
    if (!notBefore.empty()) {
        perfil.notBefore = notBefore;
        perfil.notAfter = "20991231235959Z";
    }
    return CertificateContext::fromDer(TestPki::selfSigned(perfil, TestKey::cached()).der());
}

std::vector<std::string> thumbprints(const std::vector<std::shared_ptr<CertificateContext>>& certificates)
{
    std::vector<std::string> out;
    for (const auto& c : certificates)
        out.push_back(c->thumbprint());
    return out;
}

// Fixes the exception type to PlatformError, so that the tests compare just the code. The whole
// action runs inside it, including any certificate made within the lambda.
int codeOf(const std::function<void()>& action)
{
    return Qor::Test::codeOf<PlatformError>(action);
}

// Numbers the folder stores of the parametrised tests (kinds1, kinds2 and so on), so that none
// starts with certificates another test left behind.
int uniqueStore = 0;

} // namespace

TEST(CertificateContextTest, DecodesTheCertificate)
{
    CertSpec perfil;
    perfil.subject = {{"C", "BR"}, {"O", "Qor Teste"}, {"CN", "Jo\xC3\xA3o da Silva"}};
    perfil.serialHex = "00A1B2";
    perfil.notBefore = "20250305140700Z";
    perfil.notAfter = "20350305140700Z";
    const auto pki = TestPki::selfSigned(perfil, TestKey::cached());
    const auto ctx = CertificateContext::fromDer(pki.der());

    const std::string path = Qor::Test::TestEnvironment::current().tmp() + "/decode.pem";
    pki.writePem(path);
    // The openssl program gives the expected thumbprint independently of the code under test. Its
    // output has the form "label=AB:CD:...", ending in a newline; cutting after the equals sign
    // and dropping colons and newline leaves bare hex digits, "ABCD...".
    std::string fingerprint = Qor::Test::capture("openssl x509 -noout -fingerprint -sha1 -in '" + path + "'");
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    fingerprint.erase(std::remove_if(fingerprint.begin(), fingerprint.end(), [](char c) { return c == ':' || c == '\n'; }),
                      fingerprint.end());
    EXPECT_EQ(ctx->thumbprint(), fingerprint);
    EXPECT_EQ(ctx->subjectName(), "Jo\xC3\xA3o da Silva");
    EXPECT_EQ(ctx->issuerName(), "Jo\xC3\xA3o da Silva");
    // The subject is written last attribute first: built as C, O, CN, it reads CN, O, C.
    EXPECT_EQ(ctx->subject(), "CN=Jo\xC3\xA3o da Silva,O=Qor Teste,C=BR");
    // A1 has its top bit set, so DER needs the zero byte in front to keep the number positive. The
    // serial number is shown without it.
    EXPECT_EQ(ctx->serialNumber(), "A1B2");
    EXPECT_EQ(ctx->notBefore().time_since_epoch().count(), 1741183620);
    EXPECT_EQ(ctx->notAfter().time_since_epoch().count(), 2056716420);
    EXPECT_EQ(ctx->der(), pki.der());
    EXPECT_EQ(CertificateContext::fromPem(pki.pem())->thumbprint(), ctx->thumbprint());
}

TEST(CertificateContextTest, ReadsValiditiesFarInTheFuture)
{
    // The first two dates are one second apart, on either side of the change of time format. A
    // signed 64-bit count of nanoseconds ends at about 9223372036 seconds, so the third,
    // 9223372800, fits only if the time is kept in seconds.
    const std::pair<const char*, std::int64_t> casos[] = {
        {"491231235959Z", 2524607999},     // UTCTime: 2049
        {"20500101000000Z", 2524608000},   // GeneralizedTime from 2050 on
        {"22620412000000Z", 9223372800},   // past the end of a nanosecond clock
        {"99991231235959Z", 253402300799}, // "no expiry"
    };
    for (const auto& [notAfter, segundos] : casos) {
        CertSpec perfil;
        perfil.subject = {{"CN", "Validade"}};
        perfil.notBefore = "20250101000000Z";
        perfil.notAfter = notAfter;
        const auto ctx = CertificateContext::fromDer(TestPki::selfSigned(perfil, TestKey::cached()).der());
        EXPECT_EQ(ctx->notAfter().time_since_epoch().count(), segundos) << notAfter;
        // The current time is cut down to seconds before comparing. Time points of different
        // precision are compared in the finer one, and a far date turned into nanoseconds would
        // overflow.
        EXPECT_GT(ctx->notAfter(),
                  std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()))
            << notAfter;
    }
}

TEST(CertificateContextTest, SimpleDisplayNameFallsBackInOrder)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> subject;
        const char* expected;
    };
    // The kind of attribute decides, not its position: CN wins although it comes last, then OU,
    // then O, and the e-mail address wins over a country listed before it. With none of these, the
    // first attribute is taken, here BR and not Recife.
    const Case cases[] = {
        {{{"O", "Org"}, {"OU", "Unit"}, {"CN", "Name"}}, "Name"},
        {{{"O", "Org"}, {"OU", "Unit"}}, "Unit"},
        {{{"C", "BR"}, {"O", "Org"}}, "Org"},
        {{{"C", "BR"}, {"emailAddress", "a@b.c"}}, "a@b.c"},
        {{{"C", "BR"}, {"L", "Recife"}}, "BR"},
    };
    for (const Case& c : cases) {
        CertSpec perfil;
        perfil.subject = c.subject;
        EXPECT_EQ(CertificateContext::fromDer(TestPki::selfSigned(perfil, TestKey::cached()).der())->subjectName(),
                  c.expected);
    }
}

TEST(CertificateContextTest, RefusesWhatIsNotOneCertificate)
{
    auto der = makeCertificate("x")->der();
    // One byte too many and one too few: the certificate has to fill the input exactly, so data
    // after a valid one is refused as well.
    std::vector<unsigned char> trailing = der;
    trailing.push_back(0);
    std::vector<unsigned char> truncated(der.begin(), der.end() - 1);
    for (const auto& bytes : {std::vector<unsigned char>(), std::vector<unsigned char>{0x30, 0x00}, trailing, truncated})
        EXPECT_EQ(codeOf([&] { CertificateContext::fromDer(bytes); }), EINVAL);
    EXPECT_EQ(codeOf([] { CertificateContext::fromPem("no certificate"); }), EINVAL);
}

// The same behaviour from a store in memory and a system store in a folder.
class CertificateStoreKinds : public testing::TestWithParam<bool> {
protected:
    std::shared_ptr<CertificateStore> open()
    {
        // Each call on the folder kind opens a store with a new name, so both kinds start empty. A
        // test that needs the same store twice must keep the pointer.
        if (GetParam())
            return CertificateStore::openSystem("kinds" + std::to_string(++uniqueStore),
                                                CertificateStore::Location::CurrentUser);
        return CertificateStore::openMemory();
    }
};

TEST_P(CertificateStoreKinds, AddsFindsListsInOrderAndRemoves)
{
    auto store = open();
    EXPECT_TRUE(store->certificates().empty());
    auto a = makeCertificate("A"), b = makeCertificate("B"), c = makeCertificate("C");
    a->setFriendlyName("primeiro");
    for (const auto& cert : {a, b, c})
        store->add(*cert, CertificateStore::AddMode::New);

    EXPECT_EQ(thumbprints(store->certificates()),
              (std::vector<std::string>{a->thumbprint(), b->thumbprint(), c->thumbprint()}));
    // Thumbprints are written in upper case, but find takes either case. Text that is no
    // thumbprint gives null, not an error.
    std::string lower = b->thumbprint();
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    ASSERT_NE(store->find(lower), nullptr);
    EXPECT_EQ(store->find(lower)->der(), b->der());
    EXPECT_EQ(store->find(a->thumbprint())->properties().friendlyName, "primeiro");
    EXPECT_EQ(store->find("not a thumbprint"), nullptr);
    EXPECT_EQ(thumbprints(store->findBySubjectName("b")), std::vector<std::string>{b->thumbprint()});

    // The result says whether the certificate was there, so removing it a second time gives false
    // and raises nothing.
    EXPECT_TRUE(store->remove(b->thumbprint()));
    EXPECT_FALSE(store->remove(b->thumbprint()));
    EXPECT_EQ(store->find(b->thumbprint()), nullptr);
    EXPECT_EQ(thumbprints(store->certificates()), (std::vector<std::string>{a->thumbprint(), c->thumbprint()}));
}

TEST_P(CertificateStoreKinds, AddModesDecideAboutACertificateItAlreadyHolds)
{
    auto store = open();
    auto held = makeCertificate("Held");
    held->setFriendlyName("old");
    store->add(*held, CertificateStore::AddMode::New);
    auto other = makeCertificate("Other");
    store->add(*other, CertificateStore::AddMode::New);

    // The friendly name is a property kept beside the certificate, not part of its bytes. The copy
    // therefore has the same thumbprint and meets the held entry as a duplicate.
    auto again = held->copy();
    again->setFriendlyName("new");
    EXPECT_EQ(codeOf([&] { store->add(*again, CertificateStore::AddMode::New); }), CertificateStore::AlreadyExists);
    // A certificate isn't newer than itself, so Newer refuses an identical one just as New does.
    EXPECT_EQ(codeOf([&] { store->add(*again, CertificateStore::AddMode::Newer); }), CertificateStore::AlreadyExists);
    // UseExisting succeeds but hands back the held entry; the incoming properties are dropped.
    EXPECT_EQ(store->add(*again, CertificateStore::AddMode::UseExisting)->properties().friendlyName, "old");
    EXPECT_EQ(store->find(held->thumbprint())->properties().friendlyName, "old");

    store->add(*again, CertificateStore::AddMode::ReplaceExisting);
    EXPECT_EQ(store->find(held->thumbprint())->properties().friendlyName, "new");
    // Replacing counts as adding again: the certificate leaves its first place and goes to the end
    // of the list.
    EXPECT_EQ(thumbprints(store->certificates()),
              (std::vector<std::string>{other->thumbprint(), held->thumbprint()}));
}

TEST_P(CertificateStoreKinds, NewerReplacesOnlyAnOlderCopyOfTheSameIssuerAndSerial)
{
    auto store = open();
    // These three differ in notBefore alone, so they have different thumbprints, and Newer must
    // match them by issuer and serial. 2023 is refused against the held 2024, and 2025 takes its
    // place. The one with serial 08 starts in 2020, before them all, yet is accepted because
    // nothing with its serial is held.
    auto middle = makeCertificate("CA", "07", "20240101000000Z");
    auto older = makeCertificate("CA", "07", "20230101000000Z");
    auto newer = makeCertificate("CA", "07", "20250101000000Z");
    auto unrelated = makeCertificate("CA", "08", "20200101000000Z");
    store->add(*middle, CertificateStore::AddMode::Newer);

    EXPECT_EQ(codeOf([&] { store->add(*older, CertificateStore::AddMode::Newer); }), CertificateStore::AlreadyExists);
    store->add(*unrelated, CertificateStore::AddMode::Newer);
    store->add(*newer, CertificateStore::AddMode::Newer);
    EXPECT_EQ(thumbprints(store->certificates()),
              (std::vector<std::string>{unrelated->thumbprint(), newer->thumbprint()}));
}

TEST_P(CertificateStoreKinds, PropertiesAreSetThroughTheStore)
{
    auto store = open();
    auto cert = makeCertificate("Props");
    auto handed = store->add(*cert, CertificateStore::AddMode::New);
    // What add returns is detached from the store: changing it leaves the held entry as it was.
    // Only setProperties, called with the thumbprint, changes what later finds return.
    handed->setFriendlyName("only this copy");
    EXPECT_EQ(store->find(cert->thumbprint())->properties().friendlyName, "");

    CertificateProperties properties;
    properties.friendlyName = "Certificado de Jo\xC3\xA3o";
    properties.keyProvider = KeyProviderInfo{"{container}", "Provider", 1, 2, KeyScope::Machine};
    store->setProperties(cert->thumbprint(), properties);
    const auto found = store->find(cert->thumbprint());
    EXPECT_EQ(found->properties().friendlyName, properties.friendlyName);
    EXPECT_EQ(found->properties().keyProvider, properties.keyProvider);

    EXPECT_EQ(codeOf([&] { store->setProperties(makeCertificate("absent")->thumbprint(), properties); }),
              CertificateStore::NotFound);
}

// Runs each TEST_P of the fixture twice; the parameter only picks the kind of store and the suffix
// of the test name.
INSTANTIATE_TEST_SUITE_P(, CertificateStoreKinds, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Folder" : "Memory"; });

TEST(FolderCertificateStoreTest, SurvivesAReopenUnderAnySpellingOfItsName)
{
    auto cert = makeCertificate("Persistent");
    CertificateProperties properties;
    properties.friendlyName = "pessoal";
    properties.keyProvider = KeyProviderInfo{"{abc}", "Provider", 1, 1, KeyScope::User};
    properties.memoryKey = Qor::Platform::PrivateKey::fromPem(TestKey::cached().privatePem());
    cert->setProperties(properties);
    CertificateStore::openSystem("Reopen", CertificateStore::Location::CurrentUser)
        ->add(*cert, CertificateStore::AddMode::New);

    // Opened again under another spelling, with the first pointer already gone. Names are lowered
    // to make the folder name, so "Reopen" and "REOPEN" both lead to "reopen".
    const auto found = CertificateStore::openSystem("REOPEN", CertificateStore::Location::CurrentUser)
                           ->find(cert->thumbprint());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->properties().friendlyName, "pessoal");
    EXPECT_EQ(found->properties().keyProvider, properties.keyProvider);
    // A key held in memory stays with the process that holds it.
    EXPECT_EQ(found->properties().memoryKey, nullptr);

    // One certificate file and one properties file per entry, and nothing half-written.
    const std::string folder = CertificateStore::folder("Reopen", CertificateStore::Location::CurrentUser);
    EXPECT_EQ(folder, Qor::Platform::Locations::userDataDir() + "/keyhub-platform/certificate-stores/reopen");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path().filename());
    // A directory is listed in no fixed order, so the names are sorted before comparing. The dot
    // of ".lock" sorts before any hex digit, and ".der" before ".json".
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{".lock", cert->thumbprint() + ".der", cert->thumbprint() + ".json"}));
}

TEST(FolderCertificateStoreTest, UserAndMachineStoresAreApartAndNamesStayInside)
{
    auto cert = makeCertificate("Where");
    CertificateStore::openSystem("CA", CertificateStore::Location::LocalMachine)->add(*cert, CertificateStore::AddMode::New);
    EXPECT_EQ(CertificateStore::openSystem("CA", CertificateStore::Location::CurrentUser)->find(cert->thumbprint()),
              nullptr);
    const std::string machine = CertificateStore::folder("CA", CertificateStore::Location::LocalMachine);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // machine folder lies under the test's own sysroot and not in the real system.
    EXPECT_EQ(machine.rfind(Qor::Test::TestEnvironment::current().sysroot(), 0), 0u) << machine;
    EXPECT_TRUE(fs::exists(machine + "/" + cert->thumbprint() + ".der"));

    // A name with slashes and dots must still become a single folder directly under
    // certificate-stores. Comparing the parent path shows that no part of the name acts as a path.
    const std::string odd = CertificateStore::folder("../../escape/x", CertificateStore::Location::CurrentUser);
    EXPECT_EQ(fs::path(odd).parent_path(),
              fs::path(Qor::Platform::Locations::userDataDir() + "/keyhub-platform/certificate-stores"));
    CertificateStore::openSystem("../../escape/x", CertificateStore::Location::CurrentUser);
    EXPECT_TRUE(fs::is_directory(odd));
    EXPECT_EQ(codeOf([] { CertificateStore::openSystem("", CertificateStore::Location::CurrentUser); }), EINVAL);
}

TEST(FolderCertificateStoreTest, DamagedEntriesLoseNoOtherCertificate)
{
    auto store = CertificateStore::openSystem("Damaged", CertificateStore::Location::CurrentUser);
    auto good = makeCertificate("Good"), badProps = makeCertificate("BadProps"), badDer = makeCertificate("BadDer");
    good->setFriendlyName("good");
    badProps->setFriendlyName("lost");
    for (const auto& c : {good, badProps, badDer})
        store->add(*c, CertificateStore::AddMode::New);
    const std::string folder = CertificateStore::folder("Damaged", CertificateStore::Location::CurrentUser);
    // The files are changed behind the back of a store that is already open. Broken properties
    // cost only the properties, and the certificate is still listed; a broken .der drops that one
    // entry. So two of the three remain, and the foreign text file isn't counted.
    Qor::Test::writeFile(folder + "/" + badProps->thumbprint() + ".json", "{ not json");
    Qor::Test::writeFile(folder + "/" + badDer->thumbprint() + ".der", "garbage");
    Qor::Test::writeFile(folder + "/notes.txt", "ignored");

    const auto listed = store->certificates();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(store->find(good->thumbprint())->properties().friendlyName, "good");
    EXPECT_EQ(store->find(badProps->thumbprint())->properties().friendlyName, "");
    EXPECT_EQ(store->find(badDer->thumbprint()), nullptr);
}

TEST(FolderCertificateStoreTest, OtherProcessesSeeChangesAtOnce)
{
    auto store = CertificateStore::openSystem("Shared", CertificateStore::Location::CurrentUser);
    auto mine = makeCertificate("Mine");
    store->add(*mine, CertificateStore::AddMode::New);

    // Several processes add at the same time; each also checks that it sees ours.
    const int children = 4, perChild = 5;
    // Made before the fork, so that the parent and its children hold the same certificates and the
    // parent can look up later what the children added.
    std::vector<std::shared_ptr<CertificateContext>> theirs;
    for (int i = 0; i < children * perChild; ++i)
        theirs.push_back(makeCertificate("Theirs " + std::to_string(i)));
    std::vector<pid_t> pids;
    for (int child = 0; child < children; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child reports through its exit code: 2 if our certificate wasn't visible, 3 if
            // anything was thrown. Nothing may escape the block, or the child would go on running
            // the parent's tests; _exit also skips the exit handlers and buffered output inherited
            // from the parent.
            int status = 0;
            try {
                auto own = CertificateStore::openSystem("SHARED", CertificateStore::Location::CurrentUser);
                if (!own->find(mine->thumbprint()))
                    status = 2;
                for (int i = 0; i < perChild; ++i)
                    own->add(*theirs[child * perChild + i], CertificateStore::AddMode::New);
            } catch (...) {
                status = 3;
            }
            _exit(status);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // On failure the raw wait status is printed, which holds the exit code in its upper byte:
        // code 2 shows as 512.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // The store opened before the children ran reads their certificates.
    EXPECT_EQ(store->certificates().size(), 1u + children * perChild);
    // The count above is 1 + 4 * 5 = 21. Together with finding each one, it shows that no addition
    // was lost or stored twice.
    for (const auto& cert : theirs)
        EXPECT_NE(store->find(cert->thumbprint()), nullptr);
}

TEST(CertificateStoreTest, DescribeListsEveryCertificateWithItsBinding)
{
    auto store = CertificateStore::openMemory();
    CertSpec perfil;
    perfil.subject = {{"O", "Qor Teste"}, {"CN", "Relatorio"}};
    perfil.serialHex = "0A1B";
    perfil.notBefore = "20240101000000Z";
    perfil.notAfter = "20300115003000Z";
    auto bound = CertificateContext::fromDer(TestPki::selfSigned(perfil, TestKey::cached()).der());
    KeyProviderInfo info;
    info.containerName = "chave-1";
    info.providerName = "Outside Provider";
    bound->setKeyProvider(info);
    store->add(*bound, CertificateStore::AddMode::New);
    store->add(*makeCertificate("Solto"), CertificateStore::AddMode::New);

    const std::string text = store->describe();
    // Certificates are numbered from 0 in the order they were added, and times are written in UTC.
    // The serial keeps whole bytes, so 0A stays 0A. The block is searched for as one piece, which
    // also fixes the order of its lines.
    EXPECT_NE(text.find("================ Certificate 0 ================\n"
                        "Serial Number: 0A1B\n"
                        "Issuer: CN=Relatorio,O=Qor Teste\n"
                        " NotBefore: 2024-01-01 00:00:00 UTC\n"
                        " NotAfter: 2030-01-15 00:30:00 UTC\n"
                        "Subject: CN=Relatorio,O=Qor Teste\n"
                        "Cert Hash(sha1): " + bound->thumbprint() + "\n"
                        "  Key Container = chave-1\n"
                        "  Provider = Outside Provider\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("================ Certificate 1 ================\n"), std::string::npos) << text;
    // "Solto" was added without a key provider, so its entry says so in place of the container and
    // provider lines.
    EXPECT_NE(text.find("No key provider information\n"), std::string::npos) << text;
    EXPECT_EQ(CertificateStore::openMemory()->describe(), "");
}
