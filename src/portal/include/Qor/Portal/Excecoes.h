#pragma once

#include <Qor/Excecoes.h>

namespace Qor::Portal {

// The portal's refusals: failures the user can correct, mostly by logging in again.
// X(class, base, display name).
#define QOR_PORTAL_EXCEPTIONS(X)                                                                 \
    X(ExcecaoPortal, ::Qor::ExcecaoUsuario, "Exceção de entrada do usuário")                     \
    X(ExcecaoAutenticacaoPortal, ExcecaoPortal, "Erro de autenticação")                          \
    X(ExcecaoPortalSenhaIncorreta, ExcecaoPortal, "Senha incorreta.")                            \
    X(ExcecaoPortalTooManyAttempts, ExcecaoPortal, "Muitas tentativas erradas.")                 \
    X(ExcecaoPortalUsuarioInexistente, ExcecaoPortal, "Usuário inexistente.")                    \
    X(ExcecaoRefreshTokenReuseExceeded, ExcecaoPortal, "Maximum allowed refresh token reuse exceeded") \
    X(ExcecaoTokenAplicacaoNaoAutorizado, ExcecaoPortal, "Token da aplicação não autorizado.")   \
    X(ExcecaoTokenObsoleto, ExcecaoPortal, "Token Obsoleto")                                     \
    X(ExcecaoPortalChamadaNaoAutorizada, ExcecaoPortal, "Chamada não autorizada.")               \
    X(ExcecaoPortalEmailCompartilhado, ExcecaoPortal, "Email compartilhado.")

QOR_PORTAL_EXCEPTIONS(QOR_EXCEPTION_DECLARE_ROW)

} // namespace Qor::Portal
