/*
 * Pins down the portal's exception family: a table checks types against their bases and texts,
 * then a real throw shows which handler receives an obsolete token error.
 */
#include "ExceptionRowsCheck.h"

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/Portal/Excecoes.h>

#include <gtest/gtest.h>

#define ROW KEYHUB_EXCEPTION_ROW

TEST(PortalExcecoesTest, PortalFamilyHasItsNamesAndBases)
{
    // The first row ties the family's root to Qor::ExcecaoUsuario; the others name that root,
    // ExcecaoPortal, as their base.
    Qor::Test::checkExceptionRows({
    ROW(Qor::Portal::ExcecaoPortal, Qor::ExcecaoUsuario, "Exceção de entrada do usuário"),
    ROW(Qor::Portal::ExcecaoAutenticacaoPortal, Qor::Portal::ExcecaoPortal, "Erro de autenticação"),
    ROW(Qor::Portal::ExcecaoPortalSenhaIncorreta, Qor::Portal::ExcecaoPortal, "Senha incorreta."),
    ROW(Qor::Portal::ExcecaoPortalTooManyAttempts, Qor::Portal::ExcecaoPortal, "Muitas tentativas erradas."),
    ROW(Qor::Portal::ExcecaoPortalUsuarioInexistente, Qor::Portal::ExcecaoPortal, "Usuário inexistente."),
    ROW(Qor::Portal::ExcecaoRefreshTokenReuseExceeded, Qor::Portal::ExcecaoPortal, "Maximum allowed refresh token reuse exceeded"),
    ROW(Qor::Portal::ExcecaoTokenAplicacaoNaoAutorizado, Qor::Portal::ExcecaoPortal, "Token da aplicação não autorizado."),
    ROW(Qor::Portal::ExcecaoTokenObsoleto, Qor::Portal::ExcecaoPortal, "Token Obsoleto"),
    ROW(Qor::Portal::ExcecaoPortalChamadaNaoAutorizada, Qor::Portal::ExcecaoPortal, "Chamada não autorizada."),
    ROW(Qor::Portal::ExcecaoPortalEmailCompartilhado, Qor::Portal::ExcecaoPortal, "Email compartilhado."),
    });
}

TEST(PortalExcecoesTest, ObsoleteTokenIsAUserErrorOfThePortalOnly)
{
    int caughtBy = 0;
    // Handlers are tried in order, so the KMS API one comes first: were the token error derived
    // from that type too, caughtBy would be 1, not 2.
    try {
        throw Qor::Portal::ExcecaoTokenObsoleto("m", "k");
    } catch (const Qor::KMS::API::ExcecaoUsuario&) {
        caughtBy = 1;
    } catch (const Qor::Portal::ExcecaoPortal&) {
        caughtBy = 2;
    }
    EXPECT_EQ(caughtBy, 2);
    // The text comes from the type: the "qualquer" passed in must not appear in what().
    EXPECT_STREQ(Qor::Portal::ExcecaoPortalSenhaIncorreta("qualquer", "k").what(), "Senha incorreta.");
}
