#include <Qor/KMS/PKCS11/TextoFixo.h>

#include <cstring>

namespace Qor::KMS::PKCS11 {

std::string TextoFixo::corta(const std::string& texto, std::size_t bytes)
{
    if (texto.size() <= bytes)
        return texto;
    std::size_t fim = bytes;
    // Back off continuation bytes (10xxxxxx) to the start of the character that was cut.
    while (fim > 0 && (static_cast<unsigned char>(texto[fim]) & 0xC0) == 0x80)
        --fim;
    return texto.substr(0, fim);
}

void TextoFixo::preenche(unsigned char* campo, std::size_t largura, const std::string& texto)
{
    const std::string cortado = corta(texto, largura);
    std::memset(campo, ' ', largura);
    std::memcpy(campo, cortado.data(), cortado.size());
}

} // namespace Qor::KMS::PKCS11
