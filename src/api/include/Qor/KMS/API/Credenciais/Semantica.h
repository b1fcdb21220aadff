#pragma once

#include <Qor/Export.h>

#include <list>
#include <string>

namespace Qor::KMS::API {
class Chave;
class ContextoDeAssinatura;
class TermoDeAutorizacao;
class TermoDePreAutorizacao;
} // namespace Qor::KMS::API

namespace Qor::KMS::API::Credenciais {

class CredencialComHash;

// A short machine-readable description of an operation (a kind and text parameters) that
// travels with phone notifications and semantic credentials.
class KEYHUB_API Semantica {
public:
    // X(enumerator, value, text); an empty text means the service has no word for the kind.
#define QOR_KMS_SEMANTICA_TIPOS(X)                                                               \
    X(ASSINAR, 0, "ASSINAR")                                                                     \
    X(GERAR_CHAVE, 1, "GERAR_CHAVE")                                                             \
    X(REMOVER_CHAVE, 2, "REMOVER_CHAVE")                                                         \
    X(GERAR_REQUISICAO, 3, "GERAR_REQUISICAO")                                                   \
    X(IMPORTAR_CHAVE, 4, "IMPORTAR_CHAVE")                                                       \
    X(IMPORTAR_CERTIFICADO, 5, "IMPORTAR_CERTIFICADO")                                           \
    X(ALTERAR_PIN, 6, "")                                                                        \
    X(INICIALIZAR_OTP, 7, "INICIALIZAR_OTP")                                                     \
    X(INICIALIZAR_PUK, 8, "INICIALIZAR_PUK")                                                     \
    X(INICIALIZAR_PIN, 9, "INICIALIZAR_PIN")                                                     \
    X(PRE_ASSINAR, 10, "PRE_ASSINAR")                                                            \
    X(AUDITORIA, 11, "AUDITORIA")                                                                \
    X(RESERVADO, 12, "")                                                                         \
    X(REMOVER_TOKEN_PRE_AUTORIZACAO, 13, "REMOVER_TOKEN_PRE_AUTORIZACAO")

    // Fixed to int: values outside the table stay values, refused where they are read.
    enum TipoOperacao : int {
#define QOR_KMS_SEMANTICA_ENUM(NOME, VALOR, TEXTO) NOME = VALOR,
        QOR_KMS_SEMANTICA_TIPOS(QOR_KMS_SEMANTICA_ENUM)
#undef QOR_KMS_SEMANTICA_ENUM
    };

    explicit Semantica(const TipoOperacao& tipo);

    // Both return this object, for chaining.
    Semantica& adicionaParametro(const std::string& parametro);
    // Appends one parameter: the Base64 SHA-256 of the texts of the list, fed in order without
    // separators.
    Semantica& adicionaResumo(const std::list<std::string>& textos);

    TipoOperacao getTipo() const noexcept { return tipo_; }
    const std::list<std::string>& getParametros() const noexcept { return parametros_; }

    // The service's word for a kind; empty for the kinds that have none.
    static std::string tipoToString(TipoOperacao tipo);

    static Semantica assinatura(const ContextoDeAssinatura& contexto,
                                const TermoDeAutorizacao& termo);
    static Semantica geracaoChave(const std::string& identificador);
    static Semantica geracaoRequisicao(const Chave& chave);
    static Semantica importacaoChave(const std::string& identificador);
    static Semantica alteracaoPin(const CredencialComHash& credencial);
    static Semantica inicializacaoPuk(const CredencialComHash& credencial);
    static Semantica preAutorizacao(const TermoDePreAutorizacao& termo);
    static Semantica remocaoTokensPreAutorizacao();

private:
    TipoOperacao tipo_;
    std::list<std::string> parametros_;
};

} // namespace Qor::KMS::API::Credenciais
