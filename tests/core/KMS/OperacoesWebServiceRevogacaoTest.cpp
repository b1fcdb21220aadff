#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/AssinadorToken.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Platform/Clock.h>

#include <GuiStandIn.h>
#include <Poll.h>
#include <SigningFixture.h>
#include <TestEnvironment.h>

#include <Poco/AutoPtr.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

using Qor::KMS::OperacoesWebService;
using namespace Qor::Test;
namespace API = Qor::KMS::API;

namespace {

class RevogacaoTest : public SigningSuite {
protected:
    // Pre-authorisations the service holds for the compartment.
    int naServico(const std::string& compartimento) const
    {
        const auto r = sim->request("GET", "/_sim/compartments/" + compartimento);
        return Poco::JSON::Parser().parse(r.body).extract<Poco::JSON::Object::Ptr>()->getValue<int>("preAuthorizations");
    }

    // A pre-authorisation the service really issued for the key, stored for the application.
    std::shared_ptr<API::Credenciais::TokenAssinatura> preAutoriza(const std::string& chave, const std::string& aplicacao)
    {
        auto compartimento = store->compartment("c-pin");
        auto token = store->conf().getKmsService(false)->preAutorizarAssinatura(
            *compartimento, API::Credenciais::PIN(PIN),
            API::TermoDePreAutorizacao(aplicacao, "d", 10, 300, contextoSha256(chave, "")),
            OperacoesWebService::tokenUsuario(*compartimento, nullptr));
        token->setAplicacao(aplicacao);
        store->conf().tokenAssinatura(chave, *token, Qor::Platform::Clock::now() + 300, aplicacao.empty());
        return token;
    }

    std::size_t linhasDaChave(const std::string& chave) const
    {
        std::size_t n = 0;
        for (const auto& [uuid, token] : store->conf().tokensAssinatura(false))
            n += uuid == chave;
        return n;
    }
};

} // namespace

TEST_F(RevogacaoTest, OneKeysTokensAreAllRevokedAtTheServiceBeforeTheirRowsGo)
{
    const int antes = naServico("c-pin");
    preAutoriza("k-pin", "WINWORD.EXE");
    preAutoriza("k-pin", "");
    preAutoriza("k-outra", "WINWORD.EXE");
    ASSERT_EQ(naServico("c-pin"), antes + 3);

    OperacoesWebService::removerTokenPreAutorizacao("k-pin");

    EXPECT_EQ(naServico("c-pin"), antes + 1); // both of the key, the other key's left
    EXPECT_EQ(linhasDaChave("k-pin"), 0u);
    EXPECT_EQ(linhasDaChave("k-outra"), 1u);

    // A revocation the service refuses leaves the row: it can still be revoked later.
    sim->injectFault(R"({"path":"/kms/rest/v1/autorizacoes/*","method":"DELETE","action":"status","status":500,"body":{},"count":1})");
    OperacoesWebService::removerTokenPreAutorizacao("k-outra");
    EXPECT_EQ(naServico("c-pin"), antes + 1);
    EXPECT_EQ(linhasDaChave("k-outra"), 1u);
    OperacoesWebService::removerTokenPreAutorizacao("k-outra");
    EXPECT_EQ(naServico("c-pin"), antes);
    EXPECT_EQ(linhasDaChave("k-outra"), 0u);
}

TEST_F(RevogacaoTest, CompartmentTokenIsRevokedThenItsRowGoes)
{
    auto compartimento = store->compartment("c-pin");
    const int antes = naServico("c-pin");
    auto token = store->conf().getKmsService(false)->preAutorizarAssinaturaCompartimento(
        *compartimento, API::Credenciais::PIN(PIN), API::TermoDePreAutorizacao("X", "d", 10, 300),
        OperacoesWebService::tokenUsuario(*compartimento, nullptr));
    store->conf().tokenAssinatura("c-pin", *token, Qor::Platform::Clock::now() + 300);
    ASSERT_EQ(naServico("c-pin"), antes + 1);

    OperacoesWebService::removerTokenPreAutorizacaoCompartimento(*compartimento);
    EXPECT_EQ(naServico("c-pin"), antes);
    EXPECT_FALSE(store->conf().tokenAssinaturaCompartimento("c-pin"));
}

TEST_F(RevogacaoTest, RevokingAllAsksForTheCredentialAgainAfterAWrongOne)
{
    preAutoriza("k-pin", "WINWORD.EXE");
    preAutoriza("k-outra", "");
    GuiStandIn gui;
    gui.answer("solicitaCredencial", GuiStandIn::Answer::lines({"0", GuiStandIn::pinLine(PIN)}));
    sim->injectFault(R"({"path":"/kms/rest/v1/compartimentos/c-pin/autorizacoes","method":"DELETE","action":"status","status":401,"body":{"codigoErro":"KMS-ERR107","descricao":"PIN incorreto","atributos":{"dataAlteracao":"2026-01-01","tentativasRestantes":"2"}},"count":1})");

    EXPECT_TRUE(OperacoesWebService::removeTodosTokensAssinatura(*store->compartment("c-pin")));

    EXPECT_EQ(dialogos(gui), (std::vector<std::string>{"solicitaCredencial", "alert", "solicitaCredencial", "alert"}));
    EXPECT_EQ(gui.requests().at(1).parameters.at(1), "Erro!");
    EXPECT_EQ(gui.requests().at(3).parameters.at(0), "Revogado com sucesso todas as pré-autorizações de assinatura.");
    EXPECT_EQ(naServico("c-pin"), 0);
    EXPECT_EQ(linhasDaChave("k-pin") + linhasDaChave("k-outra"), 0u);
}

// "Revogar e assinar" of the too-many choice revokes all with the compartment the signature
// holds, which carries none of its keys: once the service accepted, no stored grant of any of
// its keys, nor of the compartment, is left to be offered for revocation or signed with.
TEST_F(RevogacaoTest, RevokingAllFromTheTooManyChoiceLeavesNoStoredGrantOfAnyKey)
{
    preAutoriza("k-pin", "WINWORD.EXE");
    preAutoriza("k-pin", "");
    preAutoriza("k-outra", "EXCEL.EXE");
    auto comChaves = store->compartment("c-pin");
    auto doCompartimento = store->conf().getKmsService(false)->preAutorizarAssinaturaCompartimento(
        *comChaves, API::Credenciais::PIN(PIN), API::TermoDePreAutorizacao("X", "d", 10, 300),
        OperacoesWebService::tokenUsuario(*comChaves, nullptr));
    store->conf().tokenAssinatura("c-pin", *doCompartimento, Qor::Platform::Clock::now() + 300);
    const auto semChaves = store->conf().obtemCompartimento("c-pin", false, false);
    ASSERT_TRUE(semChaves->getChaves().empty());
    GuiStandIn gui;
    gui.answer("escolha", GuiStandIn::Answer::code(2));
    gui.answer("solicitaCredencial", GuiStandIn::Answer::lines({"0", GuiStandIn::pinLine(PIN)}));

    auto tipo = Qor::KMS::Plugin::DLG_ASSINATURA;
    OperacoesWebService::tratarExcedidoMaxPreAuth(*semChaves, tipo);

    EXPECT_EQ(tipo, Qor::KMS::Plugin::DLG_ASSINATURA); // the signature goes on, with its period
    EXPECT_EQ(dialogos(gui), (std::vector<std::string>{"escolha", "solicitaCredencial", "alert"}));
    EXPECT_EQ(naServico("c-pin"), 0);
    EXPECT_EQ(linhasDaChave("k-pin") + linhasDaChave("k-outra"), 0u);
    EXPECT_FALSE(store->conf().tokenAssinaturaCompartimento("c-pin"));
}

TEST_F(RevogacaoTest, RevokingAllEndsWithoutACredentialOrOnARefusalNoRetryCanChange)
{
    preAutoriza("k-pin", "WINWORD.EXE");
    const int antes = naServico("c-pin");
    {
        GuiStandIn gui;
        gui.answer("solicitaCredencial", GuiStandIn::Answer::lines({"0", "IND"}));
        EXPECT_FALSE(OperacoesWebService::removeTodosTokensAssinatura(*store->compartment("c-pin")));
    }
    {
        GuiStandIn gui;
        gui.answer("solicitaCredencial", GuiStandIn::Answer::lines({"0", GuiStandIn::pinLine(PIN)}));
        sim->injectFault(R"({"path":"/kms/rest/v1/compartimentos/c-pin/autorizacoes","method":"DELETE","action":"status","status":401,"body":{"codigoErro":"KMS-ERR110","descricao":"Usuário bloqueado"},"count":1})");
        EXPECT_EQ(desfecho([] { OperacoesWebService::removeTodosTokensAssinatura(*store->compartment("c-pin")); }),
                  "Qor::KMS::API::ExcecaoAutenticacaoUsuarioBloqueado");
        EXPECT_EQ(dialogos(gui), (std::vector<std::string>{"solicitaCredencial", "alert"}));
    }
    // Nothing was revoked, and the rows say so.
    EXPECT_EQ(naServico("c-pin"), antes);
    EXPECT_EQ(linhasDaChave("k-pin"), 1u);
}

TEST_F(RevogacaoTest, AnExceptionFromOutsideTheSystemEndingTheTaskIsAFailure)
{
    preAutoriza("k-pin", "WINWORD.EXE");
    const int antes = naServico("c-pin");
    // While the user types the PIN the portal's access token expires and its renewal is
    // refused, so the task asks for a login; that dialog ends with an error code, which the
    // dialog runner reports as std::runtime_error.
    const std::string digitou = freshFolder("revogacao") + "/digitou";
    GuiStandIn gui;
    GuiStandIn::Answer pin = GuiStandIn::Answer::lines({"0", GuiStandIn::pinLine(PIN)});
    pin.waitFor = digitou;
    gui.answer("solicitaCredencial", pin);
    gui.answer("recuperaPortal", GuiStandIn::Answer{"", 3});

    std::string resultado;
    std::thread operacao([&] {
        resultado = desfecho([&] {
            if (!OperacoesWebService::removeTodosTokensAssinatura(*store->compartment("c-pin")))
                throw std::runtime_error("gave up");
        });
    });
    gui.waitForRequests(1);
    OperacoesWebService::invalidarTokenCache("alice");
    Qor::Platform::Clock::fix(Qor::Platform::Clock::now() + 24 * 3600);
    sim->injectFault(R"({"path":"/auth/realms/cloud/protocol/openid-connect/token","method":"POST",)"
                     R"("action":"status","status":400,"body":{"error":"invalid_grant"},"count":1})");
    writeFile(digitou, "");
    operacao.join();

    // A failure with the generic error box, never the box that tells of success.
    EXPECT_EQ(resultado, "Qor::ExcecaoSistema");
    EXPECT_EQ(dialogos(gui), (std::vector<std::string>{"solicitaCredencial", "recuperaPortal", "diag"}));
    EXPECT_EQ(naServico("c-pin"), antes);
    EXPECT_EQ(linhasDaChave("k-pin"), 1u);
    OperacoesWebService::invalidarTokenCache("alice");
}

// Each row: one request of a revocation (or of the restriction check) made while the service
// no longer takes the access token the process holds as valid, expired early or forgotten by a
// restart. The token is renewed once and the same request sent again, with the credential the
// user typed once; nobody is asked to log in.
TEST_F(RevogacaoTest, ARequestWhoseAccessTokenTheServiceRefusesIsRenewedOnceAndSentAgain)
{
    struct Caso {
        const char* nome;
        std::function<void()> prepara; // while the service still takes the token
        std::function<bool()> chamada;  // true: done, as the store and the service show
        std::vector<std::string> dialogos;
    };
    auto compartimento = store->compartment("c-pin");
    int concedidos = 0;
    const Caso casos[] = {
        {"revogar as pré-autorizações de um certificado", [&] { preAutoriza("k-pin", "WINWORD.EXE"); },
         [&] { return OperacoesWebService::revogaTokensDaChave("k-pin", std::nullopt) == 1 && linhasDaChave("k-pin") == 0; },
         {}},
        {"revogar a pré-autorização do compartimento",
         [&] {
             auto token = store->conf().getKmsService(false)->preAutorizarAssinaturaCompartimento(
                 *compartimento, API::Credenciais::PIN(PIN), API::TermoDePreAutorizacao("X", "d", 10, 300),
                 OperacoesWebService::tokenUsuario(*compartimento, nullptr));
             store->conf().tokenAssinatura("c-pin", *token, Qor::Platform::Clock::now() + 300);
         },
         [&] {
             return OperacoesWebService::revogaTokensDoCompartimento(*compartimento) == 1
                    && !store->conf().tokenAssinaturaCompartimento("c-pin");
         },
         {}},
        {"revogar todas, com o PIN", [&] { preAutoriza("k-pin", "WINWORD.EXE"); },
         [&] { return OperacoesWebService::removeTodosTokensAssinatura(*compartimento) && naServico("c-pin") == 0; },
         {"solicitaCredencial", "alert"}},
        {"revogar o token que o programa tem em uso",
         [&] {
             Qor::KMS::AssinadorToken::getInstance().adicionaToken("k-pin", preAutoriza("k-pin", "WINWORD.EXE"), 0, false);
             concedidos = naServico("c-pin");
         },
         [&] {
             Qor::KMS::AssinadorToken::getInstance().removeToken("k-pin", true);
             return naServico("c-pin") == concedidos - 1;
         },
         {}},
        {"restrição de origem web", [] {},
         [&] {
             OperacoesWebService::verificaRestricaoAssinatura(*compartimento);
             return true;
         },
         {}},
    };
    for (const char* rota : {"/_sim/expire-tokens", "/_sim/forget-tokens"})
        for (const Caso& c : casos) {
            SCOPED_TRACE(std::string(c.nome) + " " + rota);
            // Each row starts from a token the service takes.
            OperacoesWebService::invalidarTokenCache("alice");
            c.prepara();
            OperacoesWebService::confirmaTokenUsuario(*compartimento);
            ASSERT_EQ(sim->request("POST", rota, R"({"username":"alice"})").status, 200);
            GuiStandIn gui;
            gui.answer("solicitaCredencial", GuiStandIn::Answer::lines({"0", GuiStandIn::pinLine(PIN)}));
            gui.answer("recuperaPortal", GuiStandIn::Answer::code(6)); // a prompt would fail the row
            const std::size_t renovacoes = pedidosDeToken(*sim);

            bool feito = false;
            EXPECT_EQ(desfecho([&] { feito = c.chamada(); }), "ok");

            EXPECT_TRUE(feito);
            EXPECT_EQ(pedidosDeToken(*sim) - renovacoes, 1u);
            EXPECT_EQ(dialogos(gui), c.dialogos);
            // What a row left behind does not reach the next one.
            OperacoesWebService::removerTokenPreAutorizacao("k-pin");
            OperacoesWebService::removerTokenPreAutorizacaoCompartimento(*compartimento);
        }
}

// Revoking all of an OTP compartment tells the phone in the background, while the user is asked
// for the code. When the service refuses the access token the notification renews it once and
// is sent again: the refused one and the one accepted reach the service, and nobody is asked to
// log in.
TEST_F(RevogacaoTest, TheNotificationOfRevokingAllRenewsARefusedTokenOnceAndIsSentAgain)
{
    auto compartimento = store->compartment("c-otp");
    for (const char* rota : {"/_sim/expire-tokens", "/_sim/forget-tokens"}) {
        SCOPED_TRACE(rota);
        OperacoesWebService::invalidarTokenCache("alice");
        OperacoesWebService::confirmaTokenUsuario(*compartimento);
        ASSERT_EQ(sim->request("POST", rota, R"({"username":"alice"})").status, 200);
        GuiStandIn gui;
        // The code is typed once the phone was told, so that it is the notification that meets the
        // refused token and renews it, not the revocation that follows.
        const std::string avisado = gui.dir() + "/celular-avisado";
        GuiStandIn::Answer codigo = GuiStandIn::Answer::lines({"0", GuiStandIn::otpLine(OTP)});
        codigo.waitFor = avisado;
        gui.answer("solicitaCredencial", codigo);
        gui.answer("recuperaPortal", GuiStandIn::Answer::code(6)); // a prompt would fail the test
        const std::size_t renovacoes = pedidosDeToken(*sim);
        const std::size_t notificacoes = pedidosDeNotificacao(*sim);
        Poco::AutoPtr<LogCapture> log(new LogCapture(kLogDaNotificacao));
        std::thread avisa([&] {
            pollUntil([&] { return !finsDeNotificacao(*log).empty(); });
            writeFile(avisado, "");
        });

        EXPECT_EQ(desfecho([&] { EXPECT_TRUE(OperacoesWebService::removeTodosTokensAssinatura(*compartimento)); }),
                  "ok");
        avisa.join();
        EXPECT_FALSE(finsDeNotificacao(*log).empty());
        log->detach();

        EXPECT_EQ(finsDeNotificacao(*log), std::vector<std::string>{"[KMS] celular notificado"});
        EXPECT_EQ(pedidosDeNotificacao(*sim) - notificacoes, 2u);
        EXPECT_EQ(pedidosDeToken(*sim) - renovacoes, 1u);
        EXPECT_EQ(dialogos(gui), (std::vector<std::string>{"solicitaCredencial", "alert"}));
    }
}
