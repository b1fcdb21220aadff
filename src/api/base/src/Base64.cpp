// Base64 as every layer above writes and reads it: one pass by table over the bytes.

#include <Qor/Base64.h>

#include <Poco/Base64Decoder.h>

#include <sstream>

namespace Qor {

namespace {

// What each byte is in Base64 text: its value in the alphabet, or one of these.
constexpr signed char kBase64Outro = -1;
constexpr signed char kBase64Branco = -2; // skipped wherever it is
constexpr signed char kBase64Igual = -3;  // padding

struct TabelaBase64 {
    signed char valor[256];
    constexpr TabelaBase64() : valor()
    {
        for (int i = 0; i < 256; ++i)
            valor[i] = kBase64Outro;
        const char alfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            valor[static_cast<unsigned char>(alfabeto[i])] = static_cast<signed char>(i);
        for (char c : {' ', '\t', '\r', '\n'})
            valor[static_cast<unsigned char>(c)] = kBase64Branco;
        valor[static_cast<unsigned char>('=')] = kBase64Igual;
    }
};
constexpr TabelaBase64 kTabelaBase64;

} // namespace

std::string base64Encoder(const std::string& bytes)
{
    // Standard alphabet, padded, one line: what Poco's encoder writes without line breaks, in
    // one pass over the bytes (every signature request encodes its hashes).
    static const char alfabeto[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < n; i += 3) {
        const unsigned v = (unsigned(b[i]) << 16) | (unsigned(b[i + 1]) << 8) | b[i + 2];
        out += alfabeto[(v >> 18) & 0x3F];
        out += alfabeto[(v >> 12) & 0x3F];
        out += alfabeto[(v >> 6) & 0x3F];
        out += alfabeto[v & 0x3F];
    }
    if (i < n) {
        const unsigned v = (unsigned(b[i]) << 16) | (i + 1 < n ? unsigned(b[i + 1]) << 8 : 0u);
        out += alfabeto[(v >> 18) & 0x3F];
        out += alfabeto[(v >> 12) & 0x3F];
        out += i + 1 < n ? alfabeto[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string base64Encoder(const std::vector<unsigned char>& bytes)
{
    return base64Encoder(std::string(bytes.begin(), bytes.end()));
}

std::string base64Decoder(const std::string& text)
{
    // Well-formed text, what the store holds for every key and certificate a module lists at its
    // start, is decoded in one pass; Poco's decoder, a character at a time, reads the rest.
    std::string bytes;
    if (base64DecoderChecked(text, bytes))
        return bytes;
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    std::string out;
    // The decoder hands out a group's bytes only once the whole group was valid; a bad group
    // puts the stream in a failed state, which ends the loop with the groups before it.
    char c;
    while (decoder.get(c))
        out.push_back(c);
    return out;
}

bool base64DecoderChecked(const std::string& text, std::string& bytes)
{
    // Well formed: blanks aside, whole groups of four alphabet characters, the last one with at
    // most two '=' at its end. Checked and decoded in one pass, by table (every signature and
    // every stored certificate comes this way).
    const auto falha = [&bytes] {
        bytes.clear();
        return false;
    };
    bytes.assign(text.size() / 4 * 3, '\0');
    char* const inicio = bytes.data();
    char* saida = inicio;
    unsigned grupo = 0;
    int lidos = 0;
    int iguais = 0;
    bool fim = false; // a padded group was read: nothing may follow it
    // The bulk of any text, groups of four alphabet characters, four at a time; the first
    // blank, padding or stray character leaves the rest to the loop below.
    const auto* u = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const int a = kTabelaBase64.valor[u[i]];
        const int b = kTabelaBase64.valor[u[i + 1]];
        const int c = kTabelaBase64.valor[u[i + 2]];
        const int d = kTabelaBase64.valor[u[i + 3]];
        if ((a | b | c | d) < 0)
            break;
        const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
        *saida++ = static_cast<char>((v >> 16) & 0xFF);
        *saida++ = static_cast<char>((v >> 8) & 0xFF);
        *saida++ = static_cast<char>(v & 0xFF);
    }
    for (; i < n; ++i) {
        int v = kTabelaBase64.valor[u[i]];
        if (v == kBase64Branco)
            continue;
        if (fim)
            return falha();
        if (v == kBase64Igual) {
            ++iguais;
            v = 0;
        } else if (v < 0 || iguais > 0) {
            return falha();
        }
        grupo = (grupo << 6) | static_cast<unsigned>(v);
        if (++lidos < 4)
            continue;
        if (iguais > 2)
            return falha();
        *saida++ = static_cast<char>((grupo >> 16) & 0xFF);
        if (iguais < 2)
            *saida++ = static_cast<char>((grupo >> 8) & 0xFF);
        if (iguais < 1)
            *saida++ = static_cast<char>(grupo & 0xFF);
        fim = iguais > 0;
        grupo = 0;
        lidos = 0;
    }
    if (lidos != 0)
        return falha();
    bytes.resize(static_cast<std::size_t>(saida - inicio));
    return true;
}

} // namespace Qor
