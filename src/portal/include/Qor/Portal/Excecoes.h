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

// The login service took longer to renew an account's login than its caller waits: neither a
// refusal (no new login is asked) nor a connection fault (nothing for the user to check). The
// renewal goes on and keeps its answer; the call ends with this. A signature that waited its
// whole deadline for its turn behind the user's other signatures (one of them at an open dialog,
// or slow at the service) ends the same way, named as that wait.
#define QOR_PORTAL_SLOW_EXCEPTIONS(X)                                                            \
    X(ExcecaoPortalDemorado, ::Qor::Exception,                                                   \
      "O serviço de login está demorando a responder. Tente novamente em instantes.")            \
    X(ExcecaoVezDeAssinarDemorada, ExcecaoPortalDemorado,                                        \
      "Outra assinatura em andamento está demorando a terminar. Tente novamente em instantes.")

QOR_PORTAL_SLOW_EXCEPTIONS(QOR_EXCEPTION_DECLARE_ROW)

} // namespace Qor::Portal
