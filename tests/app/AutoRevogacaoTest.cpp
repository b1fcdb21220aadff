#include "AppFixture.h"
#include "SigningFixture.h"

#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/Clock.h>

#include <gtest/gtest.h>

#include <memory>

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

// The service cannot be reached: the user's answer to the connection dialog decides whether
// the revocation runs again; a refused connection leaves the window to be refreshed either
// way, a broken TLS exchange only shows its box.
TEST_F(AutoRevogacaoTest, ConnectionErrorsAskWhetherToTryAgain)
{
    struct Linha {
        const char* nome;
        bool recusada; // refused until the first dialog, else one TLS exchange dropped
        int botao;     // of the first dialog
        std::vector<std::string> dialogos;
        bool resultado, revogado;
    };
    const std::vector<Linha> linhas = {
        {"recusada, tentar novamente", true, 1, {"escolha"}, true, true},
        {"recusada, editar configurações", true, 2, {"escolha", "configWeb"}, true, true},
        {"recusada, cancelar", true, 3, {"escolha"}, true, false},
        {"TLS derrubada", false, 2, {"escolha"}, false, false},
    };
    for (const Linha& linha : linhas) {
        for (const bool doCompartimento : {false, true}) {
            SCOPED_TRACE(std::string(linha.nome) + (doCompartimento ? " (compartimento)" : " (chave)"));
            CaixasGravadas caixas;
            GuiStandIn gui;
            std::unique_ptr<ServicoRecusado> recusa;
            GuiStandIn::Answer primeira = GuiStandIn::Answer::code(linha.botao);
            if (linha.recusada) {
                recusa = std::make_unique<ServicoRecusado>(gui, sim->url());
                primeira.waitFor = recusa->reparado();
            } else {
                sim->injectFault(R"({"path":"/kms/rest/v1/autorizacoes/*","method":"DELETE","action":"drop","count":1})");
            }
            gui.answer("escolha", 1, primeira);
            const std::int64_t validade = Platform::Clock::now() + 3600;
            bool resultado = false, resta = false;
            if (doCompartimento) {
                store->conf().tokenAssinatura("c-pin", KMS::API::Credenciais::TokenAssinatura("valor-c", "t-c", ""), validade);
                resultado = OperacoesWebServiceApp::autoRevogaAutorizacaoCompartimento("c-pin", nullptr);
                resta = store->conf().existeTokenAssinaturaCompartimento("c-pin");
            } else {
                store->conf().tokenAssinatura(
                    "k-pin", KMS::API::Credenciais::TokenAssinatura("valor-z", "t-z", "Programa"), validade, false);
                resultado = OperacoesWebServiceApp::autoRevogaAutorizacao("k-pin", "Programa", nullptr);
                resta = store->conf().existeTokenAssinatura("k-pin", "Programa");
            }
            recusa.reset();
            EXPECT_EQ(linha.resultado, resultado);
            EXPECT_EQ(linha.revogado, !resta);
            EXPECT_EQ(linha.dialogos, dialogos(gui));
            EXPECT_TRUE(caixas.caixas().empty());
            sim->clearFaults();
        }
    }
}

} // namespace
} // namespace Qor::Test
