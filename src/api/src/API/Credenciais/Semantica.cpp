/*
 * Describes an operation as a type plus an ordered list of text parameters. The static functions
 * each start from a type and append what identifies that operation, chaining adicionaParametro and
 * adicionaResumo. Position is the sole mark of a parameter's meaning, so the order of the appends
 * is part of the result.
 */
#include <Qor/KMS/API/Credenciais/Semantica.h>

#include <Qor/Base64.h>
#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/CredencialComHash.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/Platform/OpenSsl.h>

#include <openssl/evp.h>

#include <memory>

namespace Qor::KMS::API::Credenciais {

namespace {

struct LinhaTipo {
    Semantica::TipoOperacao tipo;
    const char* texto;
};

// One row per entry of QOR_KMS_SEMANTICA_TIPOS, so types and texts come from a single list; VALOR
// is not used here.
const LinhaTipo tabelaTipos[] = {
#define QOR_KMS_SEMANTICA_LINHA(NOME, VALOR, TEXTO) {Semantica::NOME, TEXTO},
    QOR_KMS_SEMANTICA_TIPOS(QOR_KMS_SEMANTICA_LINHA)
#undef QOR_KMS_SEMANTICA_LINHA
};

// Digests the texts back to back, with no separator, as if they were one string. An empty list
// gives the digest of no data.
std::vector<unsigned char> sha256(const std::list<std::string>& textos)
{
    const Qor::Platform::OpenSsl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    std::vector<unsigned char> resumo(EVP_MAX_MD_SIZE);
    unsigned int tamanho = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    // Once a step fails, ok stays false and the remaining OpenSSL calls are skipped; the single
    // test below then throws.
    for (const std::string& texto : textos)
        ok = ok && EVP_DigestUpdate(ctx.get(), texto.data(), texto.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), resumo.data(), &tamanho) == 1;
    if (!ok)
        throw ExcecaoSistema("SHA-256 indisponível");
    // The buffer starts at the largest digest size and is cut to the 32 bytes written.
    resumo.resize(tamanho);
    return resumo;
}

} // namespace

Semantica::Semantica(const TipoOperacao& tipo) : tipo_(tipo) {}

Semantica& Semantica::adicionaParametro(const std::string& parametro)
{
    parametros_.push_back(parametro);
    return *this;
}

Semantica& Semantica::adicionaResumo(const std::list<std::string>& textos)
{
    // sha256 opens no Section itself, so it is opened here, before the digest starts.
    const Qor::Platform::OpenSsl::Section openSsl;
    return adicionaParametro(Qor::base64Encoder(sha256(textos)));
}

std::string Semantica::tipoToString(TipoOperacao tipo)
{
    for (const LinhaTipo& linha : tabelaTipos)
        if (linha.tipo == tipo)
            return linha.texto;
    // A type that is not in the table gives an empty string, not an exception.
    return {};
}

Semantica Semantica::assinatura(const ContextoDeAssinatura& contexto,
                                const TermoDeAutorizacao& termo)
{
    std::list<std::string> hashes;
    for (const ContextoDeAssinatura::Hash& hash : contexto.getHashes())
        hashes.push_back(Qor::base64Encoder(hash.getValor()));
    // With two hashes, the parameters end in "2" and one digest taken over both Base64 texts, in
    // the order of getHashes.
    Semantica semantica(ASSINAR);
    semantica.adicionaParametro(contexto.getIdentificadorDaChave())
        .adicionaParametro(termo.getDescricao())
        .adicionaParametro(termo.getAplicacao())
        .adicionaParametro(std::to_string(contexto.getHashes().size()))
        .adicionaResumo(hashes);
    return semantica;
}

Semantica Semantica::geracaoChave(const std::string& identificador)
{
    // adicionaParametro returns a reference to the temporary; std::move lets the result be moved
    // out of it before it dies, where a plain return would copy.
    return std::move(Semantica(GERAR_CHAVE).adicionaParametro(identificador));
}

Semantica Semantica::geracaoRequisicao(const Chave& chave)
{
    return std::move(Semantica(GERAR_REQUISICAO).adicionaParametro(chave.getIdentificador()));
}

Semantica Semantica::importacaoChave(const std::string& identificador)
{
    return std::move(Semantica(IMPORTAR_CHAVE).adicionaParametro(identificador));
}

Semantica Semantica::alteracaoPin(const CredencialComHash& credencial)
{
    // The hash of the credential goes in, not its value.
    return std::move(Semantica(ALTERAR_PIN).adicionaParametro(credencial.getHash()));
}

Semantica Semantica::inicializacaoPuk(const CredencialComHash& credencial)
{
    return std::move(Semantica(INICIALIZAR_PUK).adicionaParametro(credencial.getHash()));
}

Semantica Semantica::preAutorizacao(const TermoDePreAutorizacao& termo)
{
    Semantica semantica(PRE_ASSINAR);
    // An empty key identifier adds no parameter at all: the list then has four entries instead of
    // five, and the description comes first.
    if (!termo.identificadorChave().empty())
        semantica.adicionaParametro(termo.identificadorChave());
    // The last entry is the validity in seconds, such as "3600", or the expiry text when the
    // seconds are 0.
    semantica.adicionaParametro(termo.getDescricao())
        .adicionaParametro(termo.getAplicacao())
        .adicionaParametro(std::to_string(termo.getQuantidade()))
        .adicionaParametro(termo.getValidadeSegundos() != 0
                               ? std::to_string(termo.getValidadeSegundos())
                               : termo.getExpiracaoTexto());
    return semantica;
}

Semantica Semantica::remocaoTokensPreAutorizacao()
{
    return Semantica(REMOVER_TOKEN_PRE_AUTORIZACAO);
}

} // namespace Qor::KMS::API::Credenciais
