/*
 * Tests how ProtectedData encrypts and decrypts under a purpose and a user or machine scope, as
 * raw bytes and as Base64. Most tests go through the real platform protection; one swaps in a
 * counting double to show that empty input never gets that far. Failures are checked twice, by the
 * exception that the caller sees and by the line written to the log of the method that refused.
 * Purpose and scope must be the same on both sides, or decryption is refused.
 */
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/ProtectedData.h>
#include <Qor/Platform/DataProtection.h>

#include <ScopedEnv.h>
#include <LogCapture.h>

#include <gtest/gtest.h>

#include <functional>

using Qor::ByteArray;
using Qor::KMS::ProtectedData;
namespace Conf = Qor::KMS::Conf;
using Qor::Test::LogCapture;

namespace {

// Counts calls that reach the platform.
class CountingProtection : public Qor::Platform::DataProtection {
public:
    int calls = 0;
    Bytes protect(const Bytes&, const std::optional<Bytes>&, Qor::Platform::ProtectionScope) override
    {
        ++calls;
        // The result is not empty, so a call that did reach the double would also spoil the empty
        // outputs expected by the test.
        return Bytes{1};
    }
    Bytes unprotect(const Bytes&, const std::optional<Bytes>&, Qor::Platform::ProtectionScope) override
    {
        ++calls;
        return Bytes{1};
    }
};

// Passes only if the call throws E with this message and key, code 0 and no nested exception.
// Returning normally is recorded as a failure, and an exception of an unrelated type leaves the
// helper and fails the test.
template <class E>
void expectRefusal(const std::function<void()>& call, const std::string& message, const std::string& key)
{
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const E& e) {
        EXPECT_EQ(message, e.message());
        EXPECT_EQ(key, e.key());
        EXPECT_EQ(0, e.code());
        EXPECT_EQ(nullptr, e.nested());
    }
}

} // namespace

TEST(ProtectedData, EmptyInEmptyOutWithoutThePlatform)
{
    auto counting = std::make_shared<CountingProtection>();
    Qor::Platform::DataProtection::replace(counting);
    EXPECT_EQ("", ProtectedData::encryptB64("p", "", false));
    EXPECT_EQ("", ProtectedData::decryptB64("p", "", false));
    EXPECT_TRUE(ProtectedData::encrypt("p", ByteArray(), true).empty());
    EXPECT_TRUE(ProtectedData::decrypt("p", ByteArray(), false).empty());
    // Takes the double out before the later tests, which need real protection for their round
    // trips.
    Qor::Platform::DataProtection::replace(nullptr);
    EXPECT_EQ(0, counting->calls);
}

TEST(ProtectedData, RoundTripsUnderTheSamePurposeAndScope)
{
    struct Case {
        std::string purpose;
        std::string text;
        bool machine;
    };
    // An empty purpose is a valid one. The second text is given its length, 9, because a plain
    // literal would end at the zero byte after 4 characters.
    const Case cases[] = {
        {"3f1c9a20-uuid", "eyJhbGciOi.token", false},
        {"", std::string("with\0zero", 9), false},
        {"proxy.senha", "s\xc3\xa9nha", true},
    };
    for (const Case& c : cases) {
        const std::string b64 = ProtectedData::encryptB64(c.purpose, c.text, c.machine);
        // The Base64 form must stay on one line, whatever the length of the blob.
        EXPECT_EQ(std::string::npos, b64.find_first_of("\r\n"));
        EXPECT_EQ(c.text, ProtectedData::decryptB64(c.purpose, b64, c.machine)) << c.purpose;
        // The same text goes through the byte overloads too, which must agree with the Base64 ones
        // on purpose and scope.
        const std::vector<unsigned char> v(c.text.begin(), c.text.end());
        EXPECT_EQ(ByteArray(v), ProtectedData::decrypt(c.purpose, ProtectedData::encrypt(c.purpose, v, c.machine),
                                                       c.machine));
    }
}

TEST(ProtectedData, RefusalsThrowTheFixedExceptionAndLogTheCode)
{
    const std::string b64 = ProtectedData::encryptB64("conta-1", "refresh", false);
    std::string tampered = Conf::Util::base64Decoder(b64);
    // Flips a single bit in the middle and keeps the length, so the blob is still valid Base64
    // once encoded again and only decryption itself can notice the change.
    tampered[tampered.size() / 2] ^= 0x20;

    struct Case {
        const char* what;
        std::function<void()> call;
    };
    // Each case changes one thing from the call that would succeed: "conta-1", user scope, blob
    // intact. The last one passes bytes that were never a blob.
    const Case cases[] = {
        {"other purpose", [&] { ProtectedData::decryptB64("conta-2", b64, false); }},
        {"empty purpose", [&] { ProtectedData::decryptB64("", b64, false); }},
        {"machine scope", [&] { ProtectedData::decryptB64("conta-1", b64, true); }},
        {"tampered blob",
         [&] { ProtectedData::decryptB64("conta-1", Conf::Util::base64Encoder(tampered), false); }},
        {"not a blob", [&] { ProtectedData::decrypt("conta-1", ByteArray(std::string("abc")), false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::ProtectedData::decrypt"));
        expectRefusal<Conf::ExcecaoProtecaoDadosDecifragem>(c.call, "Erro ao decifrar dados",
                                                            "conf.erro.protecao.decifragem");
        log->detach();
        ASSERT_EQ(1u, log->lines().size());
        // The code is the same for all the cases, so neither the log nor the exception tells which
        // of them occurred.
        EXPECT_EQ("CryptUnprotectData error: 0x4A", log->lines()[0]);
    }
}

TEST(ProtectedData, MalformedBase64IsRefusedNotCut)
{
    const std::string b64 = ProtectedData::encryptB64("p", "a secret value", false);
    // Trailing rubbish after a valid value: the lenient decoder would still give the blob.
    for (const std::string& bad : {b64 + "*", b64 + "AB", b64.substr(0, b64.size() - 1)}) {
        // Listens to decryptB64 and not to decrypt as in the test above: the refusal comes from
        // the Base64 step and is logged there.
        Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::ProtectedData::decryptB64"));
        expectRefusal<Conf::ExcecaoProtecaoDadosDecifragem>([&] { ProtectedData::decryptB64("p", bad, false); },
                                                            "Erro ao decifrar dados",
                                                            "conf.erro.protecao.decifragem");
        log->detach();
        EXPECT_EQ(1u, log->lines().size()) << bad;
    }
}

TEST(ProtectedData, EncryptionFailureThrowsTheCipherException)
{
    // The user's key folder cannot be created when a file stands in its place.
    Qor::Test::ScopedEnv semPasta("XDG_CONFIG_HOME", "/dev/null/none");
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::ProtectedData::encrypt"));
    // The text must not be empty here, because empty input returns before the platform is asked
    // for a key and nothing would fail.
    expectRefusal<Conf::ExcecaoProtecaoDadosCifragem>([] { ProtectedData::encryptB64("p", "x", false); },
                                                      "Erro ao cifrar dados", "conf.erro.protecao.cifragem");
    log->detach();
    ASSERT_EQ(1u, log->lines().size());
    EXPECT_EQ("CryptProtectData error: 0x14", log->lines()[0]); // ENOTDIR
}
