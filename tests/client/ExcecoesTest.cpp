/*
 * Pins the web client's exception family: each class's base and fixed text, and that its time-out
 * is caught as a web connection error, apart from the API class of the same name.
 */
#include "ExceptionRowsCheck.h"

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>

#include <gtest/gtest.h>

#define ROW KEYHUB_EXCEPTION_ROW

TEST(WebExcecoesTest, WebFamilyHasItsNamesAndBases)
{
    Qor::Test::checkExceptionRows({
    ROW(Qor::KMS::Web::ExcecaoKmsClienteWeb, Qor::ExcecaoCliente, "Exceção Padrão Cliente Web."),
    ROW(Qor::KMS::Web::ExcecaoConexao, Qor::KMS::Web::ExcecaoKmsClienteWeb, "Erro de conexão"),
    ROW(Qor::KMS::Web::ExcecaoSSL, Qor::KMS::Web::ExcecaoConexao, "Erro de conexão SSL"),
    ROW(Qor::KMS::Web::ExcecaoTimeout, Qor::KMS::Web::ExcecaoConexao, "Erro de timeout"),
    ROW(Qor::KMS::Web::ExcecaoIncompativelTLS, Qor::KMS::Web::ExcecaoConexao, "KMSPLUGIN-141"),
    ROW(Qor::KMS::Web::ExcecaoRetornoInvalido, Qor::KMS::Web::ExcecaoKmsClienteWeb, "Retorno inválido"),
    });
}

TEST(WebExcecoesTest, TimeoutIsAWebConnectionErrorNotAnApiOne)
{
    int caughtBy = 0;
    try {
        throw Qor::KMS::Web::ExcecaoTimeout("Erro de timeout", "");
    } catch (const Qor::KMS::API::ExcecaoTimeout&) {
        // Handlers are tried in order, so this one stands first: a web time-out derived from the
        // API one would stop here with 1.
        caughtBy = 1;
    } catch (const Qor::KMS::Web::ExcecaoConexao&) {
        caughtBy = 2;
    }
    EXPECT_EQ(caughtBy, 2);

    // The class's fixed text, as in its row above, stays in what(); the first constructor argument
    // comes back from message().
    Qor::KMS::Web::ExcecaoSSL ssl("certificate verify failed", "");
    EXPECT_STREQ(ssl.what(), "Erro de conexão SSL");
    EXPECT_EQ(ssl.message(), "certificate verify failed");
}
