/*
 * Recognises the hash behind the bytes to be signed from their total length and, for the longer
 * forms, a fixed opening sequence. The lookup walks a constant table and the matching row supplies
 * both the algorithm and the codificar flag.
 */
#include <Qor/KMS/PKCS11/TipoDeHash.h>

#include <Qor/Platform/NoDestructor.h>

#include <algorithm>

namespace Qor::KMS::PKCS11 {

namespace {

using Hash = API::ContextoDeAssinatura::Hash;

// tamanho counts the whole input: a SHA256 row with its 19-byte prefix has 19 + 32 = 51. codificar
// is true in the rows without a prefix.
struct Linha {
    std::size_t tamanho;
    Hash::Algoritmo algoritmo;
    bool codificar;
    std::vector<unsigned char> prefixo; // the DigestInfo up to the digest; empty for a bare digest
};

// Never destroyed: a host's thread may still sign while the process exits.
const Platform::NoDestructor<std::vector<Linha>> tabela{std::vector<Linha>{
    {16, Hash::MD5, true, {}},
    {34, Hash::MD5, false, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                            0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {20, Hash::SHA1, true, {}},
    {35, Hash::SHA1, false, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a,
                             0x05, 0x00, 0x04, 0x14}},
    {36, Hash::MD5SHA1, true, {}},
    {32, Hash::SHA256, true, {}},
    {51, Hash::SHA256, false, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                               0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
    {64, Hash::SHA512, true, {}},
    {83, Hash::SHA512, false, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                               0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
}};

} // namespace

TipoDeHash TipoDeHash::hashKindFromLength(const std::vector<unsigned char>& dados)
{
    // Length is tested first because std::equal does not know where dados ends.
    for (const Linha& l : *tabela) {
        if (l.tamanho == dados.size() &&
            std::equal(l.prefixo.begin(), l.prefixo.end(), dados.begin()))
            return {l.algoritmo, l.codificar};
    }
    // A 34-byte input with another opening ends here too.
    return {Hash::UNKNOWN, false};
}

} // namespace Qor::KMS::PKCS11
