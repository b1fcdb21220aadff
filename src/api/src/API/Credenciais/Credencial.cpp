/*
 * Keeps a secret with its credential type and wipes it from memory when it is replaced or
 * destroyed. Types and their names are converted both ways through one generated table.
 */
#include <Qor/KMS/API/Credenciais/Credencial.h>

#include <openssl/crypto.h>

#include <iterator>

namespace Qor::KMS::API::Credenciais {

namespace {
struct LinhaTipo {
    Credencial::Tipo tipo;
    const char* texto;
};

const LinhaTipo tabelaTipos[] = {
#define QOR_KMS_CREDENCIAL_LINHA(NOME, VALOR) {Credencial::NOME, #NOME},
    QOR_KMS_CREDENCIAL_TIPOS(QOR_KMS_CREDENCIAL_LINHA)
#undef QOR_KMS_CREDENCIAL_LINHA
};
} // namespace

void apagaSegredo(std::string& segredo) noexcept
{
    // Unlike a plain memset, OPENSSL_cleanse is not optimised away. The string keeps its length.
    if (!segredo.empty())
        OPENSSL_cleanse(segredo.data(), segredo.size());
}

Credencial::Credencial(const std::string& valor, Tipo tipo) : valor_(valor), tipo_(tipo) {}

Credencial& Credencial::operator=(const Credencial& other)
{
    if (this != &other) {
        // Wiping comes first because assignment may free the old buffer with the secret still
        // inside.
        apagaSegredo(valor_);
        valor_ = other.valor_;
        tipo_ = other.tipo_;
    }
    return *this;
}

Credencial::~Credencial()
{
    apagaSegredo(valor_);
}

std::string Credencial::tipoToString(Tipo tipo)
{
    for (const LinhaTipo& linha : tabelaTipos)
        if (linha.tipo == tipo)
            return linha.texto;
    return {};
}

Credencial::Tipo Credencial::tipoFromString(const std::string& texto)
{
    for (const LinhaTipo& linha : tabelaTipos)
        if (texto == linha.texto)
            return linha.tipo;
    // Matching is exact, including case; unknown text becomes INDEFINIDO.
    return INDEFINIDO;
}

} // namespace Qor::KMS::API::Credenciais
