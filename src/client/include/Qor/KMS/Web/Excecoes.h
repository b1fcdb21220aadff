#pragma once

#include <Qor/Excecoes.h>

namespace Qor::KMS::Web {

// Transport failures of the HTTPS clients. These share simple names with classes of
// Qor::KMS::API but are distinct types: handlers name the namespace.
// X(class, base, display name).
#define QOR_KMS_WEB_EXCEPTIONS(X)                                                                \
    X(ExcecaoKmsClienteWeb, ::Qor::ExcecaoCliente, "Exceção Padrão Cliente Web.")                \
    X(ExcecaoConexao, ExcecaoKmsClienteWeb, "Erro de conexão")                                   \
    X(ExcecaoSSL, ExcecaoConexao, "Erro de conexão SSL")                                         \
    X(ExcecaoTimeout, ExcecaoConexao, "Erro de timeout")                                         \
    X(ExcecaoIncompativelTLS, ExcecaoConexao, "KMSPLUGIN-141")                                   \
    X(ExcecaoRetornoInvalido, ExcecaoKmsClienteWeb, "Retorno inválido")

QOR_KMS_WEB_EXCEPTIONS(QOR_EXCEPTION_DECLARE_ROW)

} // namespace Qor::KMS::Web
