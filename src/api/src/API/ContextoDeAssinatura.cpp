/*
 * Describes a signing operation by its key and by whether the hash algorithm is to be encoded, and
 * pairs hash bytes with their algorithm. Text names and digest names come from one table, searched
 * from the start by both lookups.
 */
#include <Qor/KMS/API/ContextoDeAssinatura.h>

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Excecoes.h>

namespace Qor::KMS::API {

namespace {
struct LinhaAlgoritmo {
    ContextoDeAssinatura::Hash::Algoritmo algoritmo;
    const char* texto;
    const char* resumo;
};

// Rows are generated from QOR_KMS_HASH_ALGORITMOS, so an entry added there reaches both lookups.
// The text is the enumerator's own spelling, so renaming an enumerator changes what
// algoritmoToString returns.
const LinhaAlgoritmo tabelaAlgoritmos[] = {
#define QOR_KMS_HASH_LINHA(NOME, VALOR, RESUMO) {ContextoDeAssinatura::Hash::NOME, #NOME, RESUMO},
    QOR_KMS_HASH_ALGORITMOS(QOR_KMS_HASH_LINHA)
#undef QOR_KMS_HASH_LINHA
};
} // namespace

ContextoDeAssinatura::Hash::Hash(const std::vector<unsigned char>& valor, Algoritmo algoritmo)
    : valor_(valor), algoritmo_(algoritmo)
{
}

std::string ContextoDeAssinatura::Hash::algoritmoToString(const Algoritmo& algoritmo)
{
    for (const LinhaAlgoritmo& linha : tabelaAlgoritmos)
        if (linha.algoritmo == algoritmo)
            return linha.texto;
    // A value outside the table throws here, whereas nomeDoResumo, being noexcept, returns null.
    throw ExcecaoAlgoritmoHashInvalido("Algoritmo de hash inválido",
                                       "kms.erro.algoritmoHash.invalido");
}

const char* ContextoDeAssinatura::Hash::nomeDoResumo(Algoritmo algoritmo) noexcept
{
    for (const LinhaAlgoritmo& linha : tabelaAlgoritmos)
        if (linha.algoritmo == algoritmo)
            return linha.resumo;
    // Chave::confere takes null as no digest and compares the hash bytes directly.
    return nullptr;
}

ContextoDeAssinatura::ContextoDeAssinatura(const std::string& identificadorDaChave,
                                           const std::string& uuidChave, bool codificarAlgoritmo)
    : identificadorDaChave_(identificadorDaChave), uuidChave_(uuidChave),
      codificarAlgoritmo_(codificarAlgoritmo)
{
}

ContextoDeAssinatura::ContextoDeAssinatura(const Chave& chave, bool codificarAlgoritmo)
    : ContextoDeAssinatura(chave.getIdentificador(), chave.getUuid(), codificarAlgoritmo)
{
}

ContextoDeAssinatura::~ContextoDeAssinatura() = default;

} // namespace Qor::KMS::API
