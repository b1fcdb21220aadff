#include "AppFixture.h"
#include "SigningFixture.h"

#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/Clock.h>

#include <gtest/gtest.h>

namespace Qor::Test {
namespace {

using KMS::App::OperacoesWebServiceApp;

class AutoRevogacaoTest : public SigningSuite {};

TEST_F(AutoRevogacaoTest, TokensTheServiceNoLongerKnowsAreRemovedLocally)
{
    CaixasGravadas caixas;
    const std::int64_t validade = Platform::Clock::now() + 3600;
    store->conf().tokenAssinatura("k-pin", KMS::API::Credenciais::TokenAssinatura("valor-x", "t-x", "Programa"),
                                  validade, false);
    store->conf().tokenAssinatura("c-pin", KMS::API::Credenciais::TokenAssinatura("valor-c", "t-c", ""), validade);
    ASSERT_TRUE(store->conf().tokenAssinatura("k-pin", "Programa"));

    EXPECT_TRUE(OperacoesWebServiceApp::autoRevogaAutorizacao("k-pin", "Programa", nullptr));
    EXPECT_FALSE(store->conf().tokenAssinatura("k-pin", "Programa"));
    EXPECT_TRUE(OperacoesWebServiceApp::autoRevogaAutorizacaoCompartimento("c-pin", nullptr));
    EXPECT_FALSE(store->conf().tokenAssinaturaCompartimento("c-pin"));
    EXPECT_TRUE(caixas.caixas().empty());
}

TEST_F(AutoRevogacaoTest, AnUnexpectedRefusalIsShownAndChangesNothing)
{
    CaixasGravadas caixas;
    const std::int64_t validade = Platform::Clock::now() + 3600;
    store->conf().tokenAssinatura("k-pin", KMS::API::Credenciais::TokenAssinatura("valor-y", "t-y", "Programa"),
                                  validade, false);
    sim->injectFault(R"({"path": "/kms/rest/v1/*", "method": "DELETE", "action": "status", "status": 400,
                         "body": {"codigoErro": "KMS-ERR202", "descricao": "dados invalidos"}, "count": 1})");
    EXPECT_FALSE(OperacoesWebServiceApp::autoRevogaAutorizacao("k-pin", "Programa", nullptr));
    EXPECT_TRUE(store->conf().tokenAssinatura("k-pin", "Programa"));
    ASSERT_EQ(1u, caixas.caixas().size());
    EXPECT_EQ(0u, caixas.caixas()[0].rfind("Atenção! | Erro ao tentar revogar autorização:", 0));
}

} // namespace
} // namespace Qor::Test
