/*
 * Tests SymmetricCipher, AES-256 in CBC mode with a fixed iv, against an independent
 * implementation: the openssl command line. Ciphertext is compared in both directions, so an error
 * made alike in encrypt and decrypt would still show. Further tests cover the key derived from a
 * passphrase, the Base64 forms and the refusal of damaged input. All of them use the same key and
 * iv or replace just the key, which makes every expected result repeatable.
 */
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/SymmetricCipher.h>

#include <LogCapture.h>
#include <TestEnvironment.h>

#include <openssl/sha.h>

#include <gtest/gtest.h>

using Qor::ByteArray;
using Qor::KMS::SymmetricCipher;
using Qor::Test::LogCapture;
namespace Conf = Qor::KMS::Conf;

namespace {

const std::array<unsigned char, 32> kKey = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                            0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                            0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const std::array<unsigned char, 16> kIv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Writes two digits for each byte, high half first, so 0x3d gives "3d" and 0 gives "00". Keeping
// the leading zeros gives the full 64 digits for the key and 32 for the iv.
template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& a)
{
    std::string out;
    for (unsigned char c : a) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

// Repeatable bytes: 7, 138, 13 and so on. As 131 is odd, all 256 values occur before the sequence
// repeats, so longer texts include zero bytes and bytes outside ASCII.
std::string plaintextOf(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    return s;
}

// What the openssl command line makes of the bytes with the test key and iv.
std::string opensslEnc(const std::string& bytes, bool decrypt)
{
    const std::string dir = Qor::Test::TestEnvironment::current().tmp();
    // The bytes go through a file because they may contain zeros, which a command line cannot
    // carry. Each call overwrites the same file, so calls must not overlap.
    Qor::Test::writeFile(dir + "/cipher.in", bytes);
    return Qor::Test::capture("openssl enc -aes-256-cbc " + std::string(decrypt ? "-d " : "") + "-K " +
                              hex(kKey) + " -iv " + hex(kIv) + " -in " + dir + "/cipher.in");
}

} // namespace

TEST(SymmetricCipher, MatchesTheOpensslCommandLine)
{
    struct Case {
        std::size_t plain;
        std::size_t cipher;
    };
    // Padding always adds 1 to 16 bytes. 15 bytes fill up to 16, while 16 are already a whole
    // block and gain another, giving 32; 5000 goes up to 5008, which is 313 blocks.
    const Case cases[] = {{0, 16}, {15, 16}, {16, 32}, {1023, 1024}, {1024, 1040}, {5000, 5008}};
    // One object serves all the sizes, so nothing left from one encryption or decryption may
    // affect the next.
    SymmetricCipher cipher(kKey, kIv);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        const std::string plain = plaintextOf(c.plain);
        const ByteArray encrypted = cipher.encrypt(ByteArray(plain));
        EXPECT_EQ(c.cipher, encrypted.size());
        EXPECT_EQ(opensslEnc(plain, false), encrypted.bytesToString());
        EXPECT_EQ(plain, cipher.decrypt(ByteArray(opensslEnc(plain, false))).bytesToString());
        EXPECT_EQ(plain, opensslEnc(encrypted.bytesToString(), true));
        // The iv is fixed: the same object and a copy give the same ciphertext again.
        SymmetricCipher copy = cipher;
        EXPECT_EQ(encrypted, copy.encrypt(ByteArray(plain)));
    }
}

TEST(SymmetricCipher, PassphraseKeyIsItsSha256)
{
    const std::string passphrase = "uma frase secreta";
    std::array<unsigned char, 32> digest{};
    // The key is the plain digest of the passphrase bytes, with no salt or iterations. Changing
    // that would make data encrypted under existing passphrases unreadable.
    SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), digest.data());
    SymmetricCipher fromPassphrase(passphrase, kIv);
    SymmetricCipher fromDigest(digest, kIv);
    const ByteArray plain(std::string("dados"));
    EXPECT_EQ(fromDigest.encrypt(plain), fromPassphrase.encrypt(plain));
    // Without this, the test would also pass if the key were ignored.
    EXPECT_NE(SymmetricCipher(kKey, kIv).encrypt(plain), fromPassphrase.encrypt(plain));
}

TEST(SymmetricCipher, Base64RoundTrip)
{
    SymmetricCipher cipher(kKey, kIv);
    // Zero is a real case: empty text still encrypts to one block of padding, so its Base64 has 24
    // characters and is not empty.
    for (std::size_t n : {0u, 1u, 16u, 200u, 1023u}) {
        const std::string text = plaintextOf(n);
        const std::string b64 = cipher.encryptB64(text);
        EXPECT_EQ(Conf::Util::base64Encoder(cipher.encrypt(ByteArray(text)).getBytes()), b64);
        EXPECT_EQ(text, cipher.decryptB64(b64)) << n;
    }
}

TEST(SymmetricCipher, BadCiphertextIsRefused)
{
    SymmetricCipher cipher(kKey, kIv);
    const ByteArray good = cipher.encrypt(ByteArray(plaintextOf(40)));
    std::string wrongPadding = good.bytesToString();
    // 40 bytes encrypt to 48, the last 8 of the padded text being padding. Changing the final
    // ciphertext byte garbles the whole last block on decryption, padding included. With key, iv
    // and text fixed, the outcome is the same on each run.
    wrongPadding.back() ^= 0x5A;
    struct Case {
        const char* what;
        ByteArray ciphertext;
    };
    // Empty input is refused because even an empty text encrypts to 16 bytes. The 17 bytes are one
    // block and a stray byte, so they cannot be whole ciphertext.
    const Case cases[] = {
        {"empty", ByteArray()},
        {"17 bytes", ByteArray(plaintextOf(17))},
        {"wrong padding", ByteArray(wrongPadding)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::SymmetricCipher::decrypt"));
        try {
            cipher.decrypt(c.ciphertext);
            ADD_FAILURE() << "decrypted";
        } catch (const Conf::ExcecaoProtecaoDadosDecifragem& e) {
            EXPECT_EQ("Erro ao decifrar dados", e.message());
            EXPECT_EQ("conf.erro.protecao.decifragem", e.key());
        }
        log->detach();
        // All three are refused at the final step, where the last block and its padding are
        // checked, and leave exactly one line.
        EXPECT_EQ(std::vector<std::string>{"EVP_DecryptFinal_ex"}, log->lines());
    }
    // A Base64 text cut inside a group is refused, not decrypted as its first groups.
    const std::string b64 = cipher.encryptB64(plaintextOf(40));
    // The 48 bytes of ciphertext make 64 characters; cutting 3 leaves 61, with a single character
    // in the last group.
    EXPECT_THROW(cipher.decryptB64(b64.substr(0, b64.size() - 3)), Conf::ExcecaoProtecaoDadosDecifragem);
}
