/*
 * Encrypts and decrypts with AES-256 in CBC mode through OpenSSL, using the key and initialization
 * vector held by the object. The key is either given or taken as the digest of a passphrase. Each
 * call makes its own cipher context and runs init, update and final in that order into a buffer
 * that is wiped on exit. A failed step is logged by its name and ends in an exception, so no
 * partial output reaches the caller.
 */
#include <Qor/KMS/SymmetricCipher.h>

#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/OpenSsl.h>

#include <Poco/Logger.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

namespace Qor::KMS {

namespace {

// The AES block size in bytes, and also the most that padding can add: 15 bytes of input become
// 16, while 16 become 32.
constexpr std::size_t kBlock = 16;

[[noreturn]] void encryptFailed(const char* step)
{
    Poco::Logger::get("Qor::KMS::SymmetricCipher::encrypt").error(step);
    throw Conf::ExcecaoProtecaoDadosCifragem("Erro ao cifrar dados", "conf.erro.protecao.cifragem", 0);
}

[[noreturn]] void decryptFailed(const char* step)
{
    Poco::Logger::get("Qor::KMS::SymmetricCipher::decrypt").error(step);
    throw Conf::ExcecaoProtecaoDadosDecifragem("Erro ao decifrar dados", "conf.erro.protecao.decifragem", 0);
}

// The working buffer: room for the whole input and one more block of padding, so that the
// cipher never writes past it whatever the input's size. Wiped when the call ends.
struct WorkBuffer {
    std::vector<unsigned char> bytes;
    // For 20 bytes of input this reserves 36, and the padded output takes 32 of them.
    explicit WorkBuffer(std::size_t inputSize) : bytes(inputSize + kBlock) {}
    // The destructor also runs when a step throws, so a partly decrypted text does not stay behind
    // in freed memory. A plain memset just before the release could be optimized away.
    ~WorkBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using CipherCtx = Qor::Platform::OpenSsl::Ptr<EVP_CIPHER_CTX>;

} // namespace

SymmetricCipher::SymmetricCipher(const std::array<unsigned char, 32>& key, const std::array<unsigned char, 16>& iv)
    : key_(key), iv_(iv)
{
}

// Equal passphrases give equal keys, so an object built elsewhere with the same passphrase and
// vector can decrypt what this one encrypted. A failed digest throws, so no object is left with an
// unset key.
SymmetricCipher::SymmetricCipher(const std::string& passphrase, const std::array<unsigned char, 16>& iv)
    : key_{}, iv_(iv)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    // SHA-256 of the passphrase, written straight into the key.
    if (EVP_Digest(passphrase.data(), passphrase.size(), key_.data(), nullptr, EVP_sha256(), nullptr) != 1)
        encryptFailed("EVP_Digest");
}

ByteArray SymmetricCipher::encrypt(const ByteArray& plaintext)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    // OpenSSL takes the length as an int. Staying one block below INT_MAX keeps both the cast and
    // the later sum len + last in range.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kBlock)
        encryptFailed("EVP_EncryptUpdate");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        encryptFailed("EVP_CIPHER_CTX_new");
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key_.data(), iv_.data()) != 1)
        encryptFailed("EVP_EncryptInit_ex");
    WorkBuffer out(plaintext.size());
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.bytes.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1)
        encryptFailed("EVP_EncryptUpdate");
    // For 20 bytes, update has written one full block (len 16) and kept 4 bytes back; final pads
    // those and writes the second block (last 16) right after it, 32 in all.
    int last = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.bytes.data() + len, &last) != 1)
        encryptFailed("EVP_EncryptFinal_ex");
    return ByteArray(out.bytes.data(), static_cast<std::size_t>(len + last));
}

ByteArray SymmetricCipher::decrypt(const ByteArray& ciphertext)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    if (ciphertext.size() > static_cast<std::size_t>(INT_MAX) - kBlock)
        decryptFailed("EVP_DecryptUpdate");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        decryptFailed("EVP_CIPHER_CTX_new");
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key_.data(), iv_.data()) != 1)
        decryptFailed("EVP_DecryptInit_ex");
    WorkBuffer out(ciphertext.size());
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.bytes.data(), &len, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1)
        decryptFailed("EVP_DecryptUpdate");
    int last = 0;
    // Fails when the input is not a whole number of blocks or the padding is wrong, as it usually
    // is with another key. Empty input fails too, since even an empty text encrypts to one block
    // of padding.
    if (EVP_DecryptFinal_ex(ctx.get(), out.bytes.data() + len, &last) != 1)
        decryptFailed("EVP_DecryptFinal_ex");
    return ByteArray(out.bytes.data(), static_cast<std::size_t>(len + last));
}

std::string SymmetricCipher::encryptB64(const std::string& text)
{
    return Conf::Util::base64Encoder(encrypt(ByteArray(text)).getBytes());
}

std::string SymmetricCipher::decryptB64(const std::string& base64)
{
    // A cut or corrupted text must not be decrypted as whatever part of it still decodes.
    std::string bytes;
    if (!Util::base64DecoderChecked(base64, bytes)) {
        Poco::Logger::get("Qor::KMS::SymmetricCipher::decryptB64").error("malformed Base64 text");
        throw Conf::ExcecaoProtecaoDadosDecifragem("Erro ao decifrar dados", "conf.erro.protecao.decifragem", 0);
    }
    return decrypt(ByteArray(bytes)).bytesToString();
}

} // namespace Qor::KMS
