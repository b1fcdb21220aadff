/*
 * Fills a byte vector from a string, a raw range or a file, and writes it out again as hexadecimal
 * digits or as a string. Text goes in and out byte for byte, with no character-set conversion.
 */
#include <Qor/ByteArray.h>

#include <cstdio>
#include <fstream>

namespace Qor {

ByteArray::ByteArray(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}

ByteArray::ByteArray(const std::string& bytes) : bytes_(bytes.begin(), bytes.end()) {}

// A null data gives an empty array, whatever the size.
ByteArray::ByteArray(const unsigned char* data, std::size_t size)
    : bytes_(data, data + (data ? size : 0))
{
}

std::vector<unsigned char> ByteArray::readFileBytes(const std::string& path)
{
    constexpr std::size_t bloco = 4096;
    std::vector<unsigned char> bytes;
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.good())
        return bytes;
    // Read in blocks rather than asking for the size first: log files grow while we read them.
    while (true) {
        const std::size_t antes = bytes.size();
        bytes.resize(antes + bloco);
        in.read(reinterpret_cast<char*>(bytes.data() + antes), bloco);
        // Cuts the block to what was read: a 5000-byte file gives 4096 bytes, then 904 with the
        // end reached, which stops the loop.
        bytes.resize(antes + static_cast<std::size_t>(in.gcount()));
        if (!in.good())
            break;
    }
    return bytes;
}

std::string ByteArray::bytesToHex(bool upper) const
{
    static const char maiusculas[] = "0123456789ABCDEF";
    static const char minusculas[] = "0123456789abcdef";
    const char* digitos = upper ? maiusculas : minusculas;
    std::string texto;
    texto.reserve(bytes_.size() * 2);
    for (unsigned char b : bytes_) {
        // High half first: 0x3A gives '3', then 'A'.
        texto.push_back(digitos[b >> 4]);
        texto.push_back(digitos[b & 0x0F]);
    }
    return texto;
}

std::string ByteArray::bytesToString() const
{
    return std::string(bytes_.begin(), bytes_.end());
}

} // namespace Qor
