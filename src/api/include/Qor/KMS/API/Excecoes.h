/*
 * Turns two tables of rows into the exception classes of the KMS API. The first table yields
 * classes without extra data; the second yields the two that also carry a date and an attempt
 * count, and it comes later because both derive from a class of the first. The tree has three
 * roots, for user, system and client errors, and each derives from the class of the same name in
 * the outer Qor namespace, so a handler for the outer class catches the API's class too. Both
 * table macros stay defined after the header, so an including source can expand them again with
 * another row macro.
 */
#pragma once

#include <Qor/Excecoes.h>

#include <string>

namespace Qor::KMS::API {

// The KMS API family: errors the service answers, HTTP statuses, transport failures seen through
// the web clients, and invalid values the client finds itself. X(class, base, display name);
// bases come before the classes below them. The classes with the empty display name are raised
// from the service's numeric error codes and carry their text in message() only.
#define QOR_KMS_API_EXCEPTIONS(X) \
    X(ExcecaoUsuario, ::Qor::ExcecaoUsuario, "Exceção de entrada do usuário") \
    X(ExcecaoAutenticacao, ExcecaoUsuario, "Erro de autenticação") \
    X(ExcecaoAutenticacaoCredencialVazia, ExcecaoAutenticacao, "Credencial vazia.") \
    X(ExcecaoAutenticacaoOtp, ExcecaoAutenticacao, "OTP incorreto") \
    X(ExcecaoAutenticacaoErro, ExcecaoAutenticacao, "OTP na autenticação") \
    X(ExcecaoAutenticacaoVoucher, ExcecaoAutenticacao, "Voucher incorreto") \
    X(ExcecaoAutenticacaoUsuarioBloqueado, ExcecaoAutenticacao, "Usuário bloqueado") \
    X(ExcecaoAutenticacaoUsuarioDesabilitado, ExcecaoAutenticacao, "Usuário desabilitado") \
    X(ExcecaoAutenticacaoPukBloqueado, ExcecaoAutenticacao, "Puk bloqueado") \
    X(ExcecaoPortalCreditosInsuficientes, ExcecaoUsuario, "Os créditos são insuficientes para completar a operação.") \
    X(ExcecaoUsuarioPagamentoPendente, ExcecaoUsuario, "Pagamento pendente") \
    X(ExcecaoUsuarioSemPermissao, ExcecaoUsuario, "Usuário não possui permissão para essa operação.") \
    X(ExcecaoSistema, ::Qor::ExcecaoSistema, "Erro do sistema QOr KMS") \
    X(ExcecaoAlgoritmoHashInvalido, ExcecaoSistema, "Algoritmo de hash inválido") \
    X(ExcecaoFormatoImagemInvalido, ExcecaoSistema, "Formato de imagem inválido") \
    X(ExcecaoAssinaturaNaoConfere, ExcecaoSistema, "Assinatura não confere com a chave") \
    X(ExcecaoCliente, ::Qor::ExcecaoCliente, "Erro ao utilizar API") \
    X(ExcecaoConexao, ExcecaoCliente, "Erro de conexão") \
    X(ExcecaoSSL, ExcecaoConexao, "Erro na conexão SSL") \
    X(ExcecaoTimeout, ExcecaoConexao, "Erro na conexão timeout") \
    X(ExcecaoClienteAutenticacao, ExcecaoCliente, "Exceção de autenticação de cliente") \
    X(ExcecaoCredencialInvalida, ExcecaoClienteAutenticacao, "Credencial inválida") \
    X(ExcecaoCredencialNaoSuportada, ExcecaoClienteAutenticacao, "Método de autenticação não suportado") \
    X(ExcecaoTokenPreAutorizacao, ExcecaoClienteAutenticacao, "Token de pré-autorização inválido") \
    X(ExcecaoTokenPreAutorizacaoUsosExcedido, ExcecaoTokenPreAutorizacao, "Uso do token de pré-autorização excedido") \
    X(ExcecaoTokenPreAutorizacaoTempoExpirado, ExcecaoTokenPreAutorizacao, "Tempo do token de pré-autorização expirado") \
    X(ExcecaoUsuarioNaoInicializado, ExcecaoClienteAutenticacao, "Usuário não inicializado") \
    X(ExcecaoUsuarioJaInicializado, ExcecaoClienteAutenticacao, "Usuário já foi inicializado") \
    X(ExcecaoMaximoTokenPreAutorizacao, ExcecaoCliente, "Número máximo de tokens de pré-autorização.") \
    X(ExcecaoParametroInvalido, ExcecaoCliente, "Parâmetro inválido") \
    X(ExcecaoParametroInvalidoTamanhoHash, ExcecaoParametroInvalido, "Parâmetro tamanho do hash inválido") \
    X(ExcecaoTokenAssinaturaSemUuid, ExcecaoParametroInvalido, "Token de assinatura sem uuid.") \
    X(ExcecaoCertificado, ExcecaoCliente, "Erro de Certificado") \
    X(ExcecaoChavePublicaInvalida, ExcecaoCertificado, "Chave publica do certificado diferente da chave da requisição") \
    X(ExcecaoCertificadoArquivoInvalido, ExcecaoCertificado, "Arquivo de certificado inválido") \
    X(ExcecaoTamanhoChaveInvalido, ExcecaoCertificado, "Tamanho de chave inválido") \
    X(ExcecaoSenhaPkcs12, ExcecaoCertificado, "Senha do certificado pkcs12 inválida.") \
    X(ExcecaoChave, ExcecaoCliente, "Erro de Chave") \
    X(ExcecaoChaveJaCadastrada, ExcecaoChave, "Chave já cadastrada") \
    X(ExcecaoUsuarioInexistente, ExcecaoCliente, "Usuário inexistente") \
    X(ExcecaoCompartimentoInexistente, ExcecaoCliente, "Compartimento inexistente") \
    X(ExcecaoChaveInexistente, ExcecaoCliente, "Chave inexistente") \
    X(ExcecaoTokenPreAutorizacaoInexistente, ExcecaoCliente, "Token de pré-autorizacao inexistente") \
    X(ExcecaoAssinaturaInexistente, ExcecaoCliente, "Assinatura inexistente") \
    X(ExcecaoAutorizacaoInexistente, ExcecaoCliente, "Autorização inexistente") \
    X(ExcecaoCompartimentoJaCadastrado, ExcecaoCliente, "Compartimento já cadastrado") \
    X(ExcecaoCaracterInvalido, ExcecaoCliente, "Caracter inválido") \
    X(ExcecaoCaracterInvalidoIdentificador, ExcecaoCaracterInvalido, "Caracter inválido: Identificador") \
    X(ExcecaoCaracterInvalidoNome, ExcecaoCaracterInvalido, "Caracter inválido: Nome") \
    X(ExcecaoCaracterInvalidoOrganizacao, ExcecaoCaracterInvalido, "Caracter inválido: Organização") \
    X(ExcecaoCaracterInvalidoDepartamento, ExcecaoCaracterInvalido, "Caracter inválido: Departamento") \
    X(ExcecaoCaracterInvalidoPais, ExcecaoCaracterInvalido, "Caracter inválido: Pais") \
    X(ExcecaoCaracterInvalidoEstado, ExcecaoCaracterInvalido, "Caracter inválido: Estado") \
    X(ExcecaoCaracterInvalidoLocalidade, ExcecaoCaracterInvalido, "Caracter inválido: Localidade") \
    X(ExcecaoPortalToken, ExcecaoCliente, "Token do portal inválido.") \
    X(ExcecaoPortalTokenInvalido, ExcecaoPortalToken, "Token do portal inválido.") \
    X(ExcecaoPortalTokenExpirado, ExcecaoPortalToken, "Token do portal expirado.") \
    X(ExcecaoTokenDesabilitado, ExcecaoPortalToken, "Token desabilitado") \
    X(ExcecaoPortalTokenIncorreto, ExcecaoPortalToken, "Token do portal incorreto") \
    X(ExcecaoPortalCompraServico, ExcecaoCliente, "Exceção Compra serviço") \
    X(ExcecaoPortalExtornoServico, ExcecaoCliente, "Extorno do serviço.") \
    X(ExcecaoErroDeServidor, ExcecaoCliente, "Erro de Servidor") \
    X(ExcecaoTokenDeveSerInformado, ExcecaoCliente, "") \
    X(ExcecaoSemAutorizacao, ExcecaoCliente, "") \
    X(ExcecaoCredencialNaoFornecida, ExcecaoCliente, "") \
    X(ExcecaoUuidFormatoInvalido, ExcecaoCliente, "") \
    X(ExcecaoDadosInvalidoRequisicao, ExcecaoCliente, "") \
    X(ExcecaoUsuarioSemCompartimento, ExcecaoCliente, "") \
    X(ExcecaoSomenteUsuarioPjComCompartimento, ExcecaoCliente, "") \
    X(ExcecaoChaveDiferentePreAutorizacao, ExcecaoCliente, "") \
    X(ExcecaoOperacaoNaoCompativel, ExcecaoCliente, "") \
    X(ExcecaoDataExpiracaoInvalida, ExcecaoCliente, "") \
    X(ExcecaoAcaoInexistente, ExcecaoCliente, "") \
    X(ExcecaoErroAoRealizarAssinatura, ExcecaoCliente, "") \
    X(ExcecaoTipoCompartimentoInvalido, ExcecaoCliente, "") \
    X(ExcecaoCompartimentoNaoInicializado, ExcecaoCliente, "") \
    X(ExcecaoErroInesperado, ExcecaoCliente, "") \
    X(ExcecaoSistemaTemporariameteIndisponivel, ExcecaoCliente, "") \
    X(ExcecaoUsuarioNaoCadastroNoCloud, ExcecaoCliente, "") \
    X(ExcecaoJahPossuiCompartimento, ExcecaoCliente, "") \
    X(ChaveComCertificadoJahSolicitado, ExcecaoCliente, "") \
    X(ExcecaoNotificaoDesabilitada, ExcecaoCliente, "") \
    X(ExcecaoNotificaoNaoEnviada, ExcecaoCliente, "") \
    X(ExcecaoEntidadeNaoEncontrada404, ExcecaoCliente, "")

// Expands the table once, one row macro call per class. A base must be a complete type, so a row
// moved above its base stops compiling. Handlers follow the same tree:
// ExcecaoTokenPreAutorizacaoUsosExcedido is caught as ExcecaoTokenPreAutorizacao, then
// ExcecaoClienteAutenticacao, then ExcecaoCliente, so the narrower catch goes first.
// ExcecaoAutenticacao sits under ExcecaoUsuario but ExcecaoClienteAutenticacao under
// ExcecaoCliente, so no single handler below the outer namespace takes both. Display names are not
// unique (ExcecaoPortalToken and ExcecaoPortalTokenInvalido share one), so code must tell errors
// apart by class, not by that text.
QOR_KMS_API_EXCEPTIONS(QOR_EXCEPTION_DECLARE_ROW)

// A wrong PIN or PUK: the date of the credential's last change, as the service sent it, and the
// number of attempts left travel with the exception.
#define QOR_KMS_API_CREDENTIAL_ATTEMPT_EXCEPTIONS(X)                                             \
    X(ExcecaoAutenticacaoPin, ExcecaoAutenticacao, "PIN incorreto")                              \
    X(ExcecaoAutenticacaoPuk, ExcecaoAutenticacao, "PUK incorreto")

#define QOR_KMS_API_DECLARE_ATTEMPT(CLS, BASE, NAME)                                             \
    class KEYHUB_API CLS : public BASE {                                                         \
    public:                                                                                      \
        CLS(std::string dataAlteracao, int tentativasRestantes, const std::string& message,      \
            const std::string& key, int code = 0);                                               \
        CLS(const CLS& other);                                                                   \
        QOR_EXCEPTION_MEMBERS(CLS)                                                               \
        const std::string& dataAlteracao() const noexcept { return dataAlteracao_; }             \
        int tentativasRestantes() const noexcept { return tentativasRestantes_; }                \
                                                                                                 \
    private:                                                                                     \
        std::string dataAlteracao_;                                                              \
        int tentativasRestantes_;                                                                \
    };

QOR_KMS_API_CREDENTIAL_ATTEMPT_EXCEPTIONS(QOR_KMS_API_DECLARE_ATTEMPT)

} // namespace Qor::KMS::API
