/*
 * Declares the exception classes of the configuration store from three lists of rows, each row
 * giving a class, its base and its display text. A list declares nothing by itself: the lines at
 * the end of the namespace pass it a row macro from Qor/Exception.h, which is applied to each row
 * in turn. The lists stay defined after the header, so code that includes it can expand the same
 * rows with another macro.
 */
#pragma once

#include <Qor/Exception.h>

#include <string>

namespace Qor::KMS::Conf {

// The configuration store's and the core checks' errors. They derive from Qor::Exception
// directly, so the KMS service client never lets them through as service errors.
// X(class, base, display name).
#define QOR_KMS_CONF_OPEN_EXCEPTIONS(X)                                                          \
    X(ExcecaoKmsUtil, ::Qor::Exception, "Exceção Genérica do pacote Qor KMS Util")               \
    X(ExcecaoKmsUtilAplicacaoSolicitante, ExcecaoKmsUtil, "Erro ao processar aplicação solicitante.") \
    X(ExcecaoConfig, ExcecaoKmsUtil, "Exceção genérica da configuração do Qor KMS Conf")

// Each row here names ExcecaoConfig as its base, so one handler for that class catches them all,
// and a handler for a single class must stand before it. Every row but the last ends in a
// backslash; a line comment between rows would swallow the rows after it.
#define QOR_KMS_CONF_STRICT_EXCEPTIONS(X)                                                        \
    X(ExcecaoAssinarWeb, ExcecaoConfig, "Erro para assinar")                                     \
    X(ExcecaoCertificadoUsoRestrito, ExcecaoConfig, "Certificado com restrição de uso")          \
    X(ExcecaoChaveJaExiste, ExcecaoConfig, "A chave já está cadastrada.")                        \
    X(ExcecaoCompartimentoSemUsuario, ExcecaoConfig, "Compartimento sem usuário cadastrado.")    \
    X(ExcecaoConfigArquivoConfDanificado, ExcecaoConfig, "Arquivo de configuração danificado")   \
    X(ExcecaoConfigCompartimentoIndisponivel, ExcecaoConfig, "Compartimento indisponível")       \
    X(ExcecaoConfigErroCriarArquivoConf, ExcecaoConfig, "Erro ao criar arquivo de configuração") \
    X(ExcecaoConfigIdCompartimentoInvalido, ExcecaoConfig, "ID de compartimento inválido")       \
    X(ExcecaoConfigTipoCredencialInvalida, ExcecaoConfig, "Credencial inválida")                 \
    X(ExcecaoConfigTokenIndisponivel, ExcecaoConfig, "Token não disponível no compartimento")    \
    X(ExcecaoConfigUsuarioIndisponivel, ExcecaoConfig, "usuario indisponível na configuração")   \
    X(ExcecaoConfigWebServiceVersaoInvalida, ExcecaoConfig, "Versão do web service inválida")    \
    X(ExcecaoErroNaInstalacao, ExcecaoConfig, "Erro na instalação")                              \
    X(ExcecaoIdChaveInvalido, ExcecaoConfig, "Não existe chave cadatrada com o identificador.")  \
    X(ExcecaoOperacaoNaoSuportaTipoCredencial, ExcecaoConfig, "Tipo de credencial não suportada") \
    X(ExcecaoProtecaoDadosCifragem, ExcecaoConfig, "Erro ao cifrar dados")                       \
    X(ExcecaoProtecaoDadosDecifragem, ExcecaoConfig, "Erro ao decifrar dados")                   \
    X(ExcecaoSalvaArquivoConf, ExcecaoConfig, "Erro ao salvar arquivo de configuração")          \
    X(ExcecaoTokenDeUsuarioNaoDisponivel, ExcecaoConfig, "Usuário não possui um token disponível.") \
    X(ExcecaoUsuarioJaExiste, ExcecaoConfig, "O usuário já está cadastrado.")

// Strict classes that carry an additional text (the valid kinds, the file concerned).
#define QOR_KMS_CONF_TEXT_EXCEPTIONS(X)                                                          \
    X(ExcecaoErrorExportarArquivoConf, ExcecaoConfig, "Erro ao exportar arquivo de configuração") \
    X(ExcecaoErrorImportarArquivoConf, ExcecaoConfig, "Erro ao importar arquivo de configuração") \
    X(ExcecaoParametrosInvalidos, ExcecaoConfig, "Parâmetro inválido")

// The open list must expand first, because it declares ExcecaoConfig, the base that the other two
// lists name, and within it ExcecaoKmsUtil must precede the rows that derive from it. For example,
// the row of ExcecaoChaveJaExiste becomes QOR_EXCEPTION_DECLARE_STRICT_ROW(ExcecaoChaveJaExiste,
// ExcecaoConfig, "A chave já está cadastrada.").
QOR_KMS_CONF_OPEN_EXCEPTIONS(QOR_EXCEPTION_DECLARE_ROW)
QOR_KMS_CONF_STRICT_EXCEPTIONS(QOR_EXCEPTION_DECLARE_STRICT_ROW)
QOR_KMS_CONF_TEXT_EXCEPTIONS(QOR_EXCEPTION_DECLARE_TEXT_ROW)

} // namespace Qor::KMS::Conf
