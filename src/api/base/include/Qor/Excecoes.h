#pragma once

#include <Qor/Exception.h>

namespace Qor {

// The general bases: everything the service-facing code may let through (ExcecaoApi), failures
// on the client side, unexpected failures, and failures the user can correct.
#define QOR_BASE_EXCEPTIONS(X)                                                                   \
    X(ExcecaoApi, ::Qor::Exception, "Exceção de API")                                            \
    X(ExcecaoCliente, ExcecaoApi, "Exceção de Cliente")                                          \
    X(ExcecaoSistema, ExcecaoApi, "Exceção de Sistema")                                          \
    X(ExcecaoUsuario, ExcecaoApi, "Exceção de Usuário")

QOR_BASE_EXCEPTIONS(QOR_EXCEPTION_DECLARE_ROW)

} // namespace Qor
