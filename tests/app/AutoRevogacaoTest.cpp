/*
 * Checks how the revocation of a signing grant settles between the service, the local table of
 * grants and the user. The tests store grant rows in the configuration, in several cases arm a
 * fault in the simulated service and script the dialog answers, then call the key's or the
 * compartment's revocation and compare its result, the dialogs and the rows left. The first suite
 * stores made-up grants, so only the local side can be judged; the second has the service issue
 * them and tries to sign with each afterwards. Simulator and store are shared, so faults, clock,
 * timeout and leftover rows have to be put back before the next case.
 */
#include "AppFixture.h"
#include "SigningFixture.h"

#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/OperacoesWebService.h>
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
    // Collects the message boxes raised during the test, so that the absence of one can be checked
    // at the end.
    CaixasGravadas caixas;
    const std::int64_t validade = Platform::Clock::now() + 3600;
    store->conf().tokenAssinatura("k-pin", KMS::API::Credenciais::TokenAssinatura("valor-x", "t-x", "Programa"),
                                  validade, false);
    store->conf().tokenAssinatura("c-pin", KMS::API::Credenciais::TokenAssinatura("valor-c", "t-c", ""), validade);
    // Proves that the row can be found under this key and application; without it, the check after
    // the revocation would also pass if nothing had been stored.
    ASSERT_TRUE(store->conf().tokenAssinatura("k-pin", "Programa"));

    // The service did not issue "t-x", yet the call reports success: a grant unknown to the
    // service counts as revoked, and its row goes.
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
    // One DELETE is answered with status 400 and an error code. Unlike an unknown grant, this
    // gives no ground to think the grant is gone, so the row must survive.
    sim->injectFault(R"({"path": "/kms/rest/v1/*", "method": "DELETE", "action": "status", "status": 400,
                         "body": {"codigoErro": "KMS-ERR202", "descricao": "dados invalidos"}, "count": 1})");
    EXPECT_FALSE(OperacoesWebServiceApp::autoRevogaAutorizacao("k-pin", "Programa", nullptr));
    EXPECT_TRUE(store->conf().tokenAssinatura("k-pin", "Programa"));
    ASSERT_EQ(1u, caixas.caixas().size());
    // A search backwards from position 0 can match only at the start, so this tests the prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(0u, caixas.caixas()[0].rfind("Atenção! | Erro ao tentar revogar autorização:", 0));
}

// The service answers a revocation too late: the user meets one box, the operation's (here the
// choice of the connection error, given up), and the status dialog closes rather than stay with
// the reason too; the grant's row stays for a later revocation.
TEST_F(AutoRevogacaoTest, ARevocationThatTimesOutIsToldInOneBox)
{
    GuiStandIn gui;
    // Code 3 is the cancel button of the connection dialog, as in the table of the next test; the
    // operation ends without a second attempt.
    gui.answer("escolha", GuiStandIn::Answer::code(3));
    Respostas r({});
    const unsigned prazo = store->conf().getWSTimeout();
    store->conf().setWSTimeout(2);
    // Asked for with true after each change of the timeout, here and when it is put back, so that
    // the service client in use goes by the new value.
    store->conf().getKmsService(true);
    store->conf().tokenAssinatura("k-pin", KMS::API::Credenciais::TokenAssinatura("valor-t", "t-t", "Programa"),
                                  Platform::Clock::now() + 3600, false);
    // The delay must stay longer than the timeout set above, or the revocation would simply
    // succeed and no dialog would appear.
    sim->injectFault(R"({"path": "/kms/rest/v1/autorizacoes/*", "method": "DELETE", "action": "delay",
                         "delayMs": 6000, "count": 1})");
    OperacoesWebServiceApp::autoRevogaAutorizacao("k-pin", "Programa", nullptr);
    // Put back before the checks: a failed ASSERT leaves the test at once, and the short timeout
    // would then stay for the tests that follow.
    store->conf().setWSTimeout(prazo);
    store->conf().getKmsService(true);

    // Adds message boxes and dialogs because the rule is about what the user meets in total: a
    // dialog followed by an error box would give 2.
    EXPECT_EQ(r.caixas.size() + gui.requests().size(), 1u);
    const std::vector<std::string> status = r.status->linhas();
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back(), "fim") << "the status dialog stayed for the user to close";
    // The closing line alone is not enough: a failure reported earlier in the status dialog would
    // tell the user the same thing twice.
    for (const std::string& linha : status)
        EXPECT_EQ(linha.find("conclui: falha"), std::string::npos) << linha;
    EXPECT_TRUE(store->conf().tokenAssinatura("k-pin", "Programa"));
    // The revocation left this row on purpose, so the test takes it out of the shared store
    // itself.
    store->conf().removeTokenAssinatura("k-pin", "Programa");
}

// The service cannot be reached: the user's answer to the connection dialog decides whether
// the revocation runs again; a refused connection, or one cut under TLS (a connection error,
// not TLS interference), leaves the window to be refreshed either way.
TEST_F(AutoRevogacaoTest, ConnectionErrorsAskWhetherToTryAgain)
{
    struct Linha {
        const char* nome;
        bool recusada; // refused until the first dialog, else one TLS exchange dropped
        int botao;     // of the first dialog
        std::vector<std::string> dialogos;
        bool resultado, revogado;
    };
    // With buttons 1 and 2 a second attempt reaches the service, which does not know the made-up
    // grant, so the row is removed. With button 3 there is no second attempt and the row stays,
    // yet the result is still true: here true does not mean revoked.
    const std::vector<Linha> linhas = {
        {"recusada, tentar novamente", true, 1, {"escolha"}, true, true},
        {"recusada, editar configurações", true, 2, {"escolha", "configWeb"}, true, true},
        {"recusada, cancelar", true, 3, {"escolha"}, true, false},
        {"TLS derrubada, cancelar", false, 3, {"escolha"}, true, false},
    };
    for (const Linha& linha : linhas) {
        // Each row runs for the compartment's and for the key's revocation, giving eight passes
        // that must behave alike.
        for (const bool doCompartimento : {false, true}) {
            SCOPED_TRACE(std::string(linha.nome) + (doCompartimento ? " (compartimento)" : " (chave)"));
            CaixasGravadas caixas;
            GuiStandIn gui;
            std::unique_ptr<ServicoRecusado> recusa;
            GuiStandIn::Answer primeira = GuiStandIn::Answer::code(linha.botao);
            if (linha.recusada) {
                recusa = std::make_unique<ServicoRecusado>(gui, sim->url());
                // Holds the answer back until the service can be reached again; otherwise the
                // second attempt could be refused too and bring up another dialog.
                primeira.waitFor = recusa->reparado();
            } else {
                // Only one DELETE is cut. A second attempt would get through, so a row that stays
                // shows that cancelling really ended the operation.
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
            // Ends the refusal before the next pass, which sets up its own.
            recusa.reset();
            EXPECT_EQ(linha.resultado, resultado);
            EXPECT_EQ(linha.revogado, !resta);
            EXPECT_EQ(linha.dialogos, dialogos(gui));
            EXPECT_TRUE(caixas.caixas().empty());
            // A fault that was not used up would otherwise hit the DELETE of the next pass.
            sim->clearFaults();
        }
    }
}

using Token = std::shared_ptr<KMS::API::Credenciais::TokenAssinatura>;

// Works with grants the service really issued, so a revocation can be checked on both sides:
// whether the row is gone and whether the service still accepts the grant.
class RevogacaoTest : public SigningSuite {
protected:
    // A grant the service issued for the key, or (without a key) for the compartment "c-pin".
    static Token concede(const std::string& chave)
    {
        // The compartment, its PIN and a portal token are needed for either kind of grant. A key's
        // grant is also bound to a signing context, for "k-pin" the one with id "id-k-pin".
        auto compartimento = store->compartment("c-pin");
        const auto portal = KMS::OperacoesWebService::tokenUsuario(*compartimento, nullptr);
        const KMS::API::Credenciais::PIN pin(PIN);
        auto servico = store->conf().getKmsService(false);
        if (chave.empty())
            return servico->preAutorizarAssinaturaCompartimento(
                *compartimento, pin, KMS::API::TermoDePreAutorizacao("Gerenciador", "todas", 10, 3600), portal);
        return servico->preAutorizarAssinatura(
            *compartimento, pin,
            KMS::API::TermoDePreAutorizacao("Gerenciador", "uma", 10, 3600,
                                            KMS::API::ContextoDeAssinatura("id-" + chave, chave, false)),
            portal);
    }
    // Whether the service still signs with the grant.
    static bool assina(const Token& token)
    {
        // Signs with "k-pin" whichever kind of grant is given, so a compartment's grant is tried
        // on a key too.
        auto compartimento = store->compartment("c-pin");
        const auto portal = KMS::OperacoesWebService::tokenUsuario(*compartimento, nullptr);
        // Only the refusal of the grant itself counts as no. Another exception leaves the helper
        // and fails the test, so a broken connection is not taken for a successful revocation.
        try {
            store->conf().getKmsService(false)->assinarPreAutorizado(*compartimento, *token,
                                                                     contextoSha256("k-pin", "depois"),
                                                                     KMS::API::TermoDeAutorizacao("Gerenciador", "d"),
                                                                     portal);
            return true;
        } catch (const KMS::API::ExcecaoTokenPreAutorizacao&) {
            return false;
        }
    }
    // Looks for the grant by its uuid in the key and compartment lists. Key and application would
    // not do, since some rows store two grants that share both.
    static bool guardado(const Token& token)
    {
        for (const auto& lista : {store->conf().tokensAssinatura(false), store->conf().tokensAssinaturaCompartimento()})
            for (const auto& [dono, t] : lista)
                if (t.token && t.token->getUuid() == token->getUuid())
                    return true;
        return false;
    }
};

// Each row: the grants stored (key "k-pin" with an application, or the compartment's), the
// revocation asked for, the service's answers and the "/gui" dialogs, and which grants it
// revokes. Whatever the user is told is revoked no longer signs at the service, and its row
// is gone; a grant not revoked keeps its row.
TEST_F(RevogacaoTest, WhatEachRevocationRevokes)
{
    struct Concessao {
        std::string chave; // empty: the compartment's
        std::string aplicacao;
        bool vencida = false;
    };
    struct Linha {
        const char* nome;
        std::vector<Concessao> concessoes;
        const char* aplicacao; // of the key's revocation; null: the compartment's
        std::vector<std::string> falhas;
        std::vector<std::pair<std::string, GuiStandIn::Answer>> respostas;
        bool resultado;
        // Position i speaks of the grant at position i: "r-" means the first is revoked and the
        // second stays. A lone "1" instead asks for exactly one, whichever it is.
        const char* revogadas; // "r" for each grant revoked, "-" for one that stays
        std::vector<std::string> dialogos;
    };
    // Lets one DELETE through unchanged and is used up by it. Placed before the failure, it moves
    // that to the second request: with {passa, falha} the first DELETE succeeds and the second
    // gets status 500.
    const std::string passa = R"({"path":"/kms/rest/v1/autorizacoes/*","method":"DELETE","action":"delay","delayMs":0,"count":1})";
    const std::string falha = R"({"path":"/kms/rest/v1/autorizacoes/*","method":"DELETE","action":"status","status":500,"body":{},"count":1})";
    // Refuses one DELETE because of the portal token, not the grant. Armed once, the renewal
    // without a dialog is enough; armed twice, the attempt after the renewal fails as well.
    const std::string portalExpirado = R"({"path":"/kms/rest/v1/autorizacoes/*","method":"DELETE","action":"status","status":401,)"
                                       R"("body":{"codigoErro":"KMS-ERR101","descricao":"expirado"},"count":1})";
    // Refused also once renewed: only then is the user asked to log in.
    const std::vector<std::string> portalSempreExpirado = {portalExpirado, portalExpirado};
    // Scripts the portal login dialog; in the rows below code 5 stands for a new login and 6 for
    // going on without one.
    const auto recupera = [](int codigo) { return std::make_pair(std::string("recuperaPortal"), GuiStandIn::Answer::code(codigo)); };
    const std::vector<Linha> linhas = {
        {"token de chave", {{"k-pin", "Programa"}}, "Programa", {}, {}, true, "r", {}},
        {"token de compartimento", {{"", ""}}, nullptr, {}, {}, true, "r", {}},
        {"dois tokens da mesma chave e aplicação", {{"k-pin", "Programa"}, {"k-pin", "Programa"}}, "Programa", {}, {},
         true, "rr", {}},
        {"outra aplicação fica", {{"k-pin", "Programa"}, {"k-pin", "Outro"}}, "Programa", {}, {}, true, "r-", {}},
        // With no application the compartment's grant stands in for the key's.
        {"ambos com aplicação vazia", {{"k-pin", ""}, {"", ""}}, "", {}, {}, true, "-r", {}},
        {"vencido aqui, vivo no serviço", {{"k-pin", "Programa", true}}, "Programa", {}, {}, true, "r", {}},
        // Either of the two may be the one refused ("1": one of them revoked).
        {"um recusado, o outro revogado", {{"k-pin", "Programa"}, {"k-pin", "Programa"}}, "Programa", {passa, falha},
         {}, false, "1", {}},
        {"segunda confirmação do compartimento falha", {{"", ""}}, nullptr, {passa, falha}, {}, true, "r", {}},
        {"token do portal expirado, renovado sem perguntar", {{"k-pin", "Programa"}}, "Programa", {portalExpirado}, {},
         true, "r", {}},
        {"token do portal expirado, novo login", {{"k-pin", "Programa"}}, "Programa", portalSempreExpirado,
         {recupera(5)}, true, "r", {"recuperaPortal"}},
        {"token do portal expirado, sem login", {{"k-pin", "Programa"}}, "Programa", portalSempreExpirado,
         {recupera(6)}, false, "-", {"recuperaPortal"}},
    };
    const std::int64_t agora = Platform::Clock::now();
    for (const Linha& linha : linhas) {
        SCOPED_TRACE(linha.nome);
        std::vector<Token> tokens;
        for (const Concessao& c : linha.concessoes) {
            // Issued before the clock is moved, so that only the local row gets the old date and
            // the service's grant stays alive.
            const Token t = concede(c.chave);
            // With the clock at agora - 7200, the validity stored below becomes agora - 3600:
            // still ahead when the row is written, but past once the clock runs again.
            if (c.vencida)
                Platform::Clock::fix(agora - 7200);
            const std::int64_t validade = Platform::Clock::now() + 3600;
            if (c.chave.empty())
                store->conf().tokenAssinatura("c-pin", *t, validade);
            else
                store->conf().tokenAssinatura(
                    c.chave, KMS::API::Credenciais::TokenAssinatura(t->getValor(), t->getUuid(), c.aplicacao), validade,
                    c.aplicacao.empty());
            // Released before the revocation; with the clock still held back, the expired row
            // would look valid and its case would test nothing.
            Platform::Clock::fix(std::nullopt);
            tokens.push_back(t);
        }
        GuiStandIn gui;
        for (const auto& [palavra, resposta] : linha.respostas)
            gui.answer(palavra, resposta);
        // The order of the list matters, as the faults are used up one request at a time.
        for (const std::string& f : linha.falhas)
            sim->injectFault(f);
        CaixasGravadas caixas;
        // Null and empty differ: null picks the compartment's revocation, while "" still goes
        // through the key's, with no application named.
        const bool resultado = linha.aplicacao
                                   ? OperacoesWebServiceApp::autoRevogaAutorizacao("k-pin", linha.aplicacao, nullptr)
                                   : OperacoesWebServiceApp::autoRevogaAutorizacaoCompartimento("c-pin", nullptr);
        // Cleared before the cleanup at the end of the row, whose own DELETE requests would
        // otherwise meet a leftover fault.
        sim->clearFaults();
        EXPECT_EQ(linha.resultado, resultado);
        EXPECT_EQ(linha.dialogos, dialogos(gui));
        std::size_t revogadas = 0;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const bool revogada = !guardado(tokens[i]);
            revogadas += revogada ? 1 : 0;
            // For "1" the position is left open, because the order in which the two grants are
            // revoked is not fixed; the count after the loop settles it.
            if (linha.revogadas[0] != '1') {
                EXPECT_EQ(linha.revogadas[i] == 'r', revogada) << i;
            }
            // Ties both sides together: a row that is gone must mean a grant that no longer signs,
            // and a row kept must mean one that still does.
            EXPECT_EQ(revogada, !assina(tokens[i])) << i;
        }
        if (linha.revogadas[0] == '1') {
            EXPECT_EQ(1u, revogadas);
        }
        // What stays is withdrawn here, for the next row.
        auto compartimento = store->compartment("c-pin");
        const auto portal = KMS::OperacoesWebService::tokenUsuario(*compartimento, nullptr);
        // Withdrawn at the service and then locally. A "Programa" grant left by the row with one
        // refusal, for example, would be picked up by a later key revocation and use up a fault
        // meant for that row's own grant.
        for (const Token& t : tokens)
            if (guardado(t)) {
                store->conf().getKmsService(false)->removerTokenPreAutorizacao(*compartimento, *t, portal);
                store->conf().removeTokenAssinaturaPorUuid(t->getUuid());
            }
    }
}

} // namespace
} // namespace Qor::Test
