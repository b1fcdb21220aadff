/*
 * Protects secrets under a key kept per user or per machine, and checks that only the same scope
 * and entropy bring them back. The tests pin down the blob's layout, the modes of the key files
 * and the single error code given for bad blobs. To show that file permissions and the key itself
 * both keep another user out, one test copies this program and its library, starts the copy under
 * another account and hands it the blob and the owner's config folder through environment
 * variables. The last test is the half that runs in that process, and it skips itself when the
 * variables are absent.
 */
#include <Qor/Platform/DataProtection.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include <ScopedEnv.h>
#include <Raised.h>
#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qor::Platform;
using Bytes = DataProtection::Bytes;

namespace {

Bytes bytes(const std::string& s)
{
    // Copies by iterator, so zero bytes inside the string are kept.
    return Bytes(s.begin(), s.end());
}

std::string hex(const Bytes& b)
{
    std::string out;
    for (unsigned char c : b) {
        // High four bits first: 0xa5 becomes "a5", the order unhex reads back.
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

Bytes unhex(const std::string& h)
{
    Bytes out;
    // Takes two digits at a time; a lone digit at the end is ignored, so "0a1" gives the single
    // byte 0x0a.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The PlatformError code of an unprotect, or -1 when it succeeds.
int unprotectError(const Bytes& blob, const std::optional<Bytes>& entropy, ProtectionScope scope)
{
    return Qor::Test::codeOf<PlatformError>(
        [&] { DataProtection::system()->unprotect(blob, entropy, scope); });
}

std::string userKeyFile()
{
    return Locations::userConfigDir() + "/keyhub/protect/master.key";
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600
    // becomes 0600.
    return st.st_mode & 07777;
}

} // namespace

TEST(DataProtection, RoundTripsPerScopeAndKeepsTheKeyPrivate)
{
    DataProtection& dp = *DataProtection::system();
    // The explicit length keeps the zero byte and what follows it; without it the string would end
    // at "refresh".
    const Bytes secret = bytes(std::string("refresh\0token", 13));
    for (ProtectionScope scope : {ProtectionScope::CurrentUser, ProtectionScope::LocalMachine}) {
        const Bytes blob = dp.protect(secret, bytes("purpose"), scope);
        // Version, nonce, ciphertext as long as the secret, then the tag: 1 + 12 + 13 + 16 = 42
        // bytes.
        ASSERT_EQ(1 + 12 + secret.size() + 16, blob.size());
        EXPECT_EQ(1, blob[0]); // version
        EXPECT_EQ(secret, dp.unprotect(blob, bytes("purpose"), scope));
        // A fresh nonce each time: the same secret never gives the same blob.
        EXPECT_NE(blob, dp.protect(secret, bytes("purpose"), scope));
        EXPECT_EQ(Bytes(), dp.unprotect(dp.protect(Bytes(), std::nullopt, scope), std::nullopt, scope));
    }
    // Both scopes have been used by now, so both key files must exist.
    EXPECT_EQ(0600u, modeOf(userKeyFile()));
    EXPECT_EQ(0700u, modeOf(Locations::userConfigDir() + "/keyhub/protect"));
    EXPECT_EQ(32, std::filesystem::file_size(userKeyFile()));
    EXPECT_EQ(0600u, modeOf(Qor::Test::TestEnvironment::current().sysroot() + "/var/lib/keyhub/protect/machine.key"));
}

TEST(DataProtection, RefusesEverythingButTheSameScopeAndEntropy)
{
    DataProtection& dp = *DataProtection::system();
    // A single byte of value zero. It has to count as entropy, distinct from giving none.
    const Bytes zero{0};
    const Bytes blob = dp.protect(bytes("secret"), bytes("a"), ProtectionScope::CurrentUser);
    const Bytes zeroBlob = dp.protect(bytes("secret"), zero, ProtectionScope::CurrentUser);
    EXPECT_EQ(bytes("secret"), dp.unprotect(zeroBlob, zero, ProtectionScope::CurrentUser));

    // Flips one bit in a copy. With a 6-byte secret the blob has 35 bytes: 0 is the version, 1 to
    // 12 the nonce, 13 to 18 the ciphertext and 19 to 34 the tag, so the offsets used below each
    // land in a different part.
    auto flipped = [&](std::size_t i) {
        Bytes b = blob;
        b[i] ^= 0x01;
        return b;
    };
    struct Case {
        const char* what;
        Bytes blob;
        std::optional<Bytes> entropy;
        ProtectionScope scope;
    };
    const Case cases[] = {
        {"other entropy", blob, bytes("b"), ProtectionScope::CurrentUser},
        {"no entropy", blob, std::nullopt, ProtectionScope::CurrentUser},
        {"empty entropy vs none", zeroBlob, std::nullopt, ProtectionScope::CurrentUser},
        {"other scope", blob, bytes("a"), ProtectionScope::LocalMachine},
        {"version byte", flipped(0), bytes("a"), ProtectionScope::CurrentUser},
        {"nonce", flipped(5), bytes("a"), ProtectionScope::CurrentUser},
        {"ciphertext", flipped(14), bytes("a"), ProtectionScope::CurrentUser},
        {"tag", flipped(blob.size() - 1), bytes("a"), ProtectionScope::CurrentUser},
        {"cut short", Bytes(blob.begin(), blob.end() - 1), bytes("a"), ProtectionScope::CurrentUser},
        {"too short for a blob", Bytes{1, 2, 3}, bytes("a"), ProtectionScope::CurrentUser},
    };
    // Each case must end in the same code, so a caller learns that the blob was refused but not
    // which part of it was wrong.
    for (const Case& c : cases)
        EXPECT_EQ(DataProtection::BadData, unprotectError(c.blob, c.entropy, c.scope)) << c.what;
}

TEST(DataProtection, AnotherUserCannotUnprotect)
{
    // Only root can switch to another account with setpriv, and create that account if it is
    // missing.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a helper as another user";
    if (Qor::Test::run("id -u keyhubtest >/dev/null 2>&1 || useradd --system --no-create-home "
                       "--shell /usr/sbin/nologin keyhubtest") != 0)
        GTEST_SKIP() << "cannot create the user keyhubtest";

    const Bytes blob = DataProtection::system()->protect(bytes("mine"), bytes("p"), ProtectionScope::CurrentUser);
    // Open every folder on the way, so that only the key's own folder and file keep others out.
    const Qor::Test::TestEnvironment& env = Qor::Test::TestEnvironment::current();
    for (const std::string& dir : {env.root(), env.home(), env.home() + "/.config",
                                   env.home() + "/.config/keyhub"})
        ASSERT_EQ(0, ::chmod(dir.c_str(), 0755)) << dir;

    // The other user may not be able to enter the checkout or the build folder: it runs a copy
    // of this program and of the keyhub library it loaded, in a folder it can reach.
    const std::string copies = env.root() + "/other-user";
    std::filesystem::create_directories(copies);
    ASSERT_EQ(0, ::chmod(copies.c_str(), 0755));
    const std::string self = copies + "/platform_tests";
    std::filesystem::copy_file("/proc/self/exe", self, std::filesystem::copy_options::overwrite_existing);
    std::istringstream maps(Qor::Test::readFile("/proc/self/maps"));
    // A line of the maps file ends in a path when the mapping comes from a file. A library has
    // several such lines, and the first is enough.
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find('/');
        if (at != std::string::npos && line.find("/libkeyhub.so", at) != std::string::npos) {
            // Under the name the program asks the loader for ("libkeyhub.so.0").
            const std::filesystem::path library = line.substr(at);
            const std::string file = library.filename().string();
            // Cuts the name at the dot after the first number: in "libkeyhub.so.0.N" the ".so." is
            // at 9, the search starts at 13 and finds the dot at 14, which leaves
            // "libkeyhub.so.0". With no further dot the whole name is kept.
            const std::string soname = file.substr(0, file.find('.', file.find(".so.") + 4));
            std::filesystem::copy_file(library, copies + "/" + soname,
                                       std::filesystem::copy_options::overwrite_existing);
            break;
        }
    }
    // The loader finds the copied library through LD_LIBRARY_PATH, and the filter limits the
    // helper to its one test.
    const std::string out = Qor::Test::capture(
        "setpriv --reuid keyhubtest --regid keyhubtest --init-groups env TMPDIR=/tmp"
        " LD_LIBRARY_PATH=" + copies +
        " KEYHUB_TEST_OTHER_USER_BLOB=" + hex(blob) +
        " KEYHUB_TEST_OTHER_USER_CONFIG=" + Locations::userConfigDir() + " " + self +
        " --gtest_filter=DataProtectionChild.UnprotectAsAnotherUser 2>&1");
    // A run that skipped the test or matched none would report 0 passed tests, so the count shows
    // that the checks really ran.
    EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
    EXPECT_EQ(std::string::npos, out.find("SKIPPED")) << out;
}

// Runs only inside the helper process that AnotherUserCannotUnprotect starts.
TEST(DataProtectionChild, UnprotectAsAnotherUser)
{
    const char* blobHex = std::getenv("KEYHUB_TEST_OTHER_USER_BLOB");
    const char* config = std::getenv("KEYHUB_TEST_OTHER_USER_CONFIG");
    if (!blobHex || !config)
        GTEST_SKIP() << "helper of DataProtection.AnotherUserCannotUnprotect";
    // Root reads files whatever their mode, so the EACCES below would prove nothing under it.
    ASSERT_NE(0u, geteuid());
    const Bytes blob = unhex(blobHex);

    // With the owner's key file in reach: it cannot be read.
    {
        Qor::Test::ScopedEnv owners("XDG_CONFIG_HOME", config);
        EXPECT_EQ(EACCES, unprotectError(blob, bytes("p"), ProtectionScope::CurrentUser));
    }
    // With a key of its own: the blob does not authenticate.
    Qor::Test::ScopedEnv own("XDG_CONFIG_HOME", std::nullopt);
    // This comes first so that the user has a key to try; the refusal after it is then about the
    // blob and not about a key out of reach.
    DataProtection::system()->protect(bytes("x"), std::nullopt, ProtectionScope::CurrentUser);
    EXPECT_EQ(DataProtection::BadData, unprotectError(blob, bytes("p"), ProtectionScope::CurrentUser));
}
