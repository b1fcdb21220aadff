#include "AppFixture.h"
#include "LogCapture.h"
#include "Poll.h"
#include "SigningFixture.h"
#include "TestEnvironment.h"

#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Platform/Clock.h>

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace Qor::Test {
namespace {

using KMS::App::OperacoesWebServiceApp;
using KMS::OperacoesWebService;

KMS::API::TermoDePreAutorizacao termo(const std::string& chave)
{
    if (chave.empty())
        return KMS::API::TermoDePreAutorizacao("Gerenciador", "todas", 10, 600);
    return KMS::API::TermoDePreAutorizacao("Gerenciador", "uma", 10, 600,
                                           KMS::API::ContextoDeAssinatura("id-" + chave, chave, false));
}

class PedidosComTokenDoPortalTest : public SigningSuite {
protected:
    // A grant the service issued, stored as the manager stores a key's (for the application)
    // or, without a key, the compartment's.
    static void concede(const std::string& chave, const std::string& aplicacao)
    {
        auto compartimento = store->compartment("c-pin");
        const auto portal = OperacoesWebService::tokenUsuario(*compartimento, nullptr);
        auto servico = store->conf().getKmsService(false);
        const KMS::API::Credenciais::PIN pin(PIN);
        const std::int64_t validade = Platform::Clock::now() + 600;
        if (chave.empty()) {
            auto t = servico->preAutorizarAssinaturaCompartimento(*compartimento, pin, termo(""), portal);
            store->conf().tokenAssinatura("c-pin", *t, validade);
            return;
        }
        auto t = servico->preAutorizarAssinatura(*compartimento, pin, termo(chave), portal);
        store->conf().tokenAssinatura(chave, KMS::API::Credenciais::TokenAssinatura(t->getValor(), t->getUuid(), aplicacao),
                                      validade, false);
    }
    static bool guardado(const std::string& dono)
    {
        for (const auto& lista : {store->conf().tokensAssinatura(false), store->conf().tokensAssinaturaCompartimento()})
            for (const auto& [d, t] : lista)
                if (d == dono && t.token)
                    return true;
        return false;
    }
};

// Each row: one operation of the manager that the user reaches, made while the service no
// longer takes the access token the process holds as valid (expired early, or forgotten by a
// restart of the service). The token is renewed once and the same request sent again with
// what the user typed: the PIN (or OTP) is asked once, no login is asked, no error shown. The
// phone notification that an OTP confirmation sends in the background is renewed and repeated
// too: the refused one and the one accepted reach the service.
TEST_F(PedidosComTokenDoPortalTest, AnOperationWhoseAccessTokenTheServiceRefusesRenewsItOnceAndGoesOn)
{
    struct Caso {
        const char* nome;
        std::deque<std::string> digitado; // the credential, typed once
        std::function<void()> prepara;    // while the service still takes the token
        std::function<bool()> operacao;   // true: done, as the store and the service show
        std::size_t notificacoes;         // phone notifications the service gets
    };
    const std::string dir = freshFolder("token-do-portal");
    escreveP12(dir + "/um.p12", "segredo", "Um");
    int importados = 0;
    const auto identificador = [&importados] { return "recusado-" + std::to_string(importados); };
    std::deque<std::string> textos; // answers to the text prompts of the row
    const auto nada = [] {};
    const std::vector<Caso> casos = {
        {"pré-autorizar um certificado", {PIN}, nada,
         [] {
             OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo("k-pin"), nullptr);
             return guardado("k-pin");
         }, 0},
        {"pré-autorizar o compartimento, PIN", {PIN}, nada,
         [] {
             OperacoesWebServiceApp::preAutorizaCompartimento(*store->compartment("c-pin"), termo(""), nullptr);
             return guardado("c-pin");
         }, 0},
        {"pré-autorizar o compartimento, celular avisado e OTP", {OTP}, nada,
         [] {
             OperacoesWebServiceApp::preAutorizaCompartimento(*store->compartment("c-otp"), termo(""), nullptr);
             return guardado("c-otp");
         }, 2},
        {"revogar todas as pré-autorizações", {PIN}, [] { concede("k-pin", "Programa"); },
         [] {
             return OperacoesWebServiceApp::removeTodosTokensAssinatura(*store->compartment("c-pin"), nullptr)
                    && !guardado("k-pin");
         }, 0},
        {"revogar todas as pré-autorizações, celular avisado e OTP", {OTP}, nada,
         [] { return OperacoesWebServiceApp::removeTodosTokensAssinatura(*store->compartment("c-otp"), nullptr); }, 2},
        {"revogar a pré-autorização de um certificado", {}, [] { concede("k-pin", "Programa"); },
         [] { return OperacoesWebServiceApp::autoRevogaAutorizacao("k-pin", "Programa", nullptr) && !guardado("k-pin"); }, 0},
        {"revogar a pré-autorização do compartimento", {}, [] { concede("", ""); },
         [] { return OperacoesWebServiceApp::autoRevogaAutorizacaoCompartimento("c-pin", nullptr) && !guardado("c-pin"); }, 0},
        {"importar um certificado", {PIN},
         [&] {
             ++importados;
             textos = {"segredo", identificador()}; // asked before the PIN
         },
         [&] {
             return OperacoesWebServiceApp::importarChave(*store->compartment("c-pin"), Poco::Path(dir + "/um.p12"),
                                                          nullptr);
         }, 0},
        {"importar um lote", {PIN}, [&] {
             ++importados;
             writeFile(dir + "/lote.csv", identificador() + ",um.p12,segredo,\n");
         },
         [&] {
             OperacoesWebServiceApp::importaLoteChaves(*store->compartment("c-pin"), Poco::Path(dir + "/lote.csv"),
                                                       nullptr);
             return readFile(dir + "/lote.csv").find("IMPORTADO_COM_SUCESSO") != std::string::npos;
         }, 0},
        {"atualizar: os compartimentos da conta", {}, nada,
         [] { return OperacoesWebServiceApp::obterTodosCompartimentos("alice", nullptr).size() == 2; }, 0},
        {"atualizar: os certificados de um compartimento", {}, nada,
         [] { return !OperacoesWebServiceApp::obterChaves(store->compartment("c-pin"), nullptr).empty(); }, 0},
    };
    for (const char* rota : {"/_sim/expire-tokens", "/_sim/forget-tokens"})
        for (const Caso& c : casos) {
            SCOPED_TRACE(std::string(c.nome) + " " + rota);
            textos.clear();
            // Each row starts from a token the service takes.
            OperacoesWebService::invalidarTokenCache("alice");
            c.prepara();
            OperacoesWebService::confirmaTokenUsuario(*store->compartment("c-pin"));
            ASSERT_EQ(sim->request("POST", rota, R"({"username":"alice"})").status, 200);
            GuiStandIn gui;
            gui.answer("recuperaPortal", GuiStandIn::Answer::code(6)); // a login prompt fails the row
            Respostas r(c.digitado, textos);
            const std::size_t renovacoes = pedidosDeToken(*sim);
            const std::size_t notificacoes = pedidosDeNotificacao(*sim);
            Poco::AutoPtr<LogCapture> log(new LogCapture(kLogDaNotificacao));
            // The code is typed once the phone was told, so that it is the notification that meets
            // the refused token and renews it, not the operation that follows.
            if (c.notificacoes > 0)
                r.antesDaCredencial = [&] { pollUntil([&] { return !finsDeNotificacao(*log).empty(); }); };

            bool feito = false;
            EXPECT_EQ(desfecho([&] { feito = c.operacao(); }), "ok");
            if (c.notificacoes > 0) {
                EXPECT_TRUE(pollUntil([&] { return !finsDeNotificacao(*log).empty(); }));
            }
            log->detach();

            EXPECT_TRUE(feito);
            EXPECT_EQ(pedidosDeNotificacao(*sim) - notificacoes, c.notificacoes);
            if (c.notificacoes > 0) {
                EXPECT_EQ(finsDeNotificacao(*log), std::vector<std::string>{"[KMS] celular notificado"});
            }
            EXPECT_EQ(pedidosDeToken(*sim) - renovacoes, 1u);
            EXPECT_EQ(r.pedidos.size(), c.digitado.size());
            EXPECT_TRUE(dialogos(gui).empty());
            for (const std::string& caixa : r.caixas)
                EXPECT_EQ(caixa.find("Erro"), std::string::npos) << caixa;
            for (const std::string& linha : r.status->linhas())
                EXPECT_EQ(linha.find("falha"), std::string::npos) << linha;
            // What a row granted does not reach the next one.
            OperacoesWebService::removerTokenPreAutorizacao("k-pin");
            for (const char* compartimento : {"c-pin", "c-otp"})
                OperacoesWebService::removerTokenPreAutorizacaoCompartimento(*store->compartment(compartimento));
        }
}

// The notification's renewal meets a refresh token the portal refuses: nobody is asked to log
// in for a notification and nothing is shown; the revocation the user confirmed still renews
// and goes on.
TEST_F(PedidosComTokenDoPortalTest, ANotificationWhoseRenewalIsRefusedAsksNobodyAndTheOperationGoesOn)
{
    OperacoesWebService::invalidarTokenCache("alice");
    OperacoesWebService::confirmaTokenUsuario(*store->compartment("c-otp"));
    sim->forgetAccessTokens("alice");
    sim->injectFault(R"({"path":"/auth/realms/cloud/protocol/openid-connect/token","method":"POST",)"
                     R"("action":"status","status":400,"body":{"error":"invalid_grant"},"count":1})");
    GuiStandIn gui;
    gui.answer("recuperaPortal", GuiStandIn::Answer::code(6));
    Poco::AutoPtr<LogCapture> log(new LogCapture(kLogDaNotificacao));
    Respostas r({OTP});
    // The OTP is typed once the notification has given up, so that the revocation's own
    // renewal is not the one the notification's refusal ended.
    r.antesDaCredencial = [&] { pollUntil([&] { return !finsDeNotificacao(*log).empty(); }); };
    const std::size_t renovacoes = pedidosDeToken(*sim);
    const std::size_t notificacoes = pedidosDeNotificacao(*sim);

    bool feito = false;
    EXPECT_EQ(desfecho([&] { feito = OperacoesWebServiceApp::removeTodosTokensAssinatura(*store->compartment("c-otp"),
                                                                                          nullptr); }),
              "ok");
    log->detach();

    EXPECT_TRUE(feito);
    EXPECT_EQ(finsDeNotificacao(*log), std::vector<std::string>{"[KMS] celular não notificado"});
    EXPECT_EQ(pedidosDeNotificacao(*sim) - notificacoes, 1u);
    // The refused renewal of the notification, then the revocation's own.
    EXPECT_EQ(pedidosDeToken(*sim) - renovacoes, 2u);
    EXPECT_TRUE(dialogos(gui).empty());
    EXPECT_EQ(r.pedidos.size(), 1u);
    for (const std::string& caixa : r.caixas)
        EXPECT_EQ(caixa.find("Erro"), std::string::npos) << caixa;
}

} // namespace
} // namespace Qor::Test
