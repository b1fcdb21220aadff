/*
 * Lists the exception classes of the certificate-store integration as X-macro tables and declares
 * them by expanding each table with a row macro, so a new error takes one new row.
 */
#pragma once

#include <Qor/Exception.h>

namespace Qor::KMS::KSP {

// Errors of the certificate-store and key-provider integration. X(class, base, display name).
#define QOR_KMS_KSP_OPEN_EXCEPTIONS(X) X(ExcecaoKSP, ::Qor::Exception, "Exceção Genérica QOr KMS KSP")

// Each row names ExcecaoKSP as its base, so a handler for that class also catches these; a handler
// for one of them must come before it.
#define QOR_KMS_KSP_STRICT_EXCEPTIONS(X)                                                         \
    X(ExcecaoKSPAdicionaCertificadoCadeia, ExcecaoKSP,                                           \
      "Erro ao adicionar certificado intermediário na cadeia.")                                  \
    X(ExcecaoKSPCertJaExiste, ExcecaoKSP, "Certificado já existe no repositório.")               \
    X(ExcecaoKSPChaveSemCertificado, ExcecaoKSP, "A chave não possui um certificado.")           \
    X(ExcecaoKSPNaoExportavel, ExcecaoKSP, "A chave privada do certificado não é exportável.")   \
    X(ExcecaoKSPSemChavePrivada, ExcecaoKSP, "O certificado não possui uma chave privada.")

// The open table goes first: ExcecaoKSP must be a complete class before the strict rows can derive
// from it.
QOR_KMS_KSP_OPEN_EXCEPTIONS(QOR_EXCEPTION_DECLARE_ROW)
QOR_KMS_KSP_STRICT_EXCEPTIONS(QOR_EXCEPTION_DECLARE_STRICT_ROW)

} // namespace Qor::KMS::KSP
