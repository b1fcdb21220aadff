#pragma once

#include <Qor/ByteArray.h>
#include <Qor/Export.h>

#include <array>
#include <string>

namespace Qor::KMS {

// AES-256-CBC with PKCS#7 padding under a key and an iv fixed at construction (the iv is the
// same for every call). Failures throw Conf::ExcecaoProtecaoDadosCifragem / ...Decifragem.
class KEYHUB_API SymmetricCipher {
public:
    SymmetricCipher(const std::array<unsigned char, 32>& key, const std::array<unsigned char, 16>& iv);
    // The key is the SHA-256 digest of the passphrase's bytes.
    SymmetricCipher(const std::string& passphrase, const std::array<unsigned char, 16>& iv);

    ByteArray encrypt(const ByteArray& plaintext);
    ByteArray decrypt(const ByteArray& ciphertext);
    // Base64 text of encrypt of the text's bytes.
    std::string encryptB64(const std::string& text);
    // Reads back a value of encryptB64. Text that is not well-formed Base64 is refused.
    std::string decryptB64(const std::string& base64);

private:
    std::array<unsigned char, 32> key_;
    std::array<unsigned char, 16> iv_;
};

} // namespace Qor::KMS
