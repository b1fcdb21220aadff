#pragma once

#include <cstddef>
#include <string>

namespace Qor::KMS::PKCS11 {

// The fixed-width text fields of the information structures: UTF-8 without a terminating
// zero, padded with blanks.
class TextoFixo {
public:
    static constexpr const char* fabricante = "QOr Tecnologia";

    // At most `bytes` bytes of the text, never ending inside a UTF-8 character.
    static std::string corta(const std::string& texto, std::size_t bytes);

    template <std::size_t N>
    static void preenche(unsigned char (&campo)[N], const std::string& texto)
    {
        preenche(campo, N, texto);
    }

private:
    static void preenche(unsigned char* campo, std::size_t largura, const std::string& texto);
};

} // namespace Qor::KMS::PKCS11
