#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/EscadaDeErros.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Portal/Excecoes.h>

#include <GuiStandIn.h>
#include <LogCapture.h>
#include <SigningFixture.h>
#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

using Qor::KMS::OperacoesWebService;
using Qor::Portal::ExcecaoPortalDemorado;
using namespace Qor::Test;
namespace escada = Qor::KMS::escada;

namespace {

using EscadaDeErrosTest = SigningSuite;

const char* const kLogDaOperacao = "Qor::Test::EscadaDeErros";

} // namespace

// The login service renews the account's login slower than the operation waits: every ladder
// ends the operation with that, after one attempt, with one line in the log and nobody asked.
TEST_F(EscadaDeErrosTest, TheSlowLoginServiceEndsTheOperationWithNoWindow)
{
    GuiStandIn gui;
    Poco::AutoPtr<LogCapture> log(new LogCapture(kLogDaOperacao));
    auto compartimento = store->compartment("c-pin");
    escada::Situacao situacao{Poco::Logger::get(kLogDaOperacao), *compartimento, "Operação de assinatura."};
    int tentativas = 0;
    const std::string resultado = desfecho([&] {
        escada::tenta(escada::escada({{escada::ehRecusaDefinitiva, escada::recusaDefinitiva},
                                      {escada::ehExcedidoMaxPreAuth, escada::excedidoMaxPreAuth}}),
                      situacao, [&] {
                          ++tentativas;
                          throw ExcecaoPortalDemorado();
                      });
    });
    log->detach();
    EXPECT_EQ(resultado, "Qor::Portal::ExcecaoPortalDemorado");
    EXPECT_EQ(tentativas, 1);
    EXPECT_TRUE(gui.requests().empty()) << gui.requests().front().word;
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_NE(log->lines()[0].find(ExcecaoPortalDemorado().what()), std::string::npos) << log->lines()[0];
}

// A signature whose renewal of the account's login the portal answers after the signature's
// wait (1 s here): the signature ends as the login service's slowness, with no window beyond the
// credential it asked, and the renewal's answer still serves the next signature. Each row meets
// the renewal in its own way: the login expired here before any dialog, or refused by the
// service once the PIN was typed.
TEST_F(EscadaDeErrosTest, ASignatureWhoseRenewalOutlivesItsWaitEndsWithNoWindow)
{
    const struct {
        const char* nome;
        bool expiradoAqui;
        std::vector<std::string> dialogos;
    } casos[] = {
        {"expired here", true, {}},
        {"refused by the service", false, {"signPIN"}},
    };
    auto& conf = store->conf();
    const unsigned prazoAntes = conf.getWSTimeout();
    const auto esperaAntes = OperacoesWebService::esperaPelaRenovacao();
    auto compartimento = store->compartment("c-pin");
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        OperacoesWebService::tokenUsuario("alice", nullptr);
        conf.setWSTimeout(1);
        conf.getPortalWs(true);
        OperacoesWebService::defineEsperaPelaRenovacao(std::chrono::seconds(1));
        if (c.expiradoAqui)
            Qor::Platform::Clock::fix(Qor::Platform::Clock::now() + 3600);
        else
            sim->expireAccessTokens("alice");
        sim->injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                             "action": "delay", "delayMs": 3000, "count": 1})");
        GuiStandIn gui;
        gui.answer("signPIN", respostaPin(PIN));
        Qor::KMS::API::TermoDeAutorizacao termo("Editor", "d");
        const std::string resultado = desfecho([&] {
            OperacoesWebService::assinar(*compartimento, contextoSha256("k-pin", "lento"), termo, false);
        });
        EXPECT_TRUE(OperacoesWebService::aguardaRenovacoes(OperacoesWebService::limiteDaRenovacao()));
        OperacoesWebService::defineEsperaPelaRenovacao(esperaAntes);
        conf.setWSTimeout(prazoAntes);
        conf.getPortalWs(true);
        Qor::Platform::Clock::fix(std::nullopt);
        EXPECT_EQ(resultado, "Qor::Portal::ExcecaoPortalDemorado");
        EXPECT_EQ(dialogos(gui), c.dialogos);

        GuiStandIn depois;
        depois.answer("signPIN", respostaPin(PIN));
        const std::size_t recusas = recusasDeToken(*sim);
        EXPECT_EQ(desfecho([&] {
                      OperacoesWebService::assinar(*compartimento, contextoSha256("k-pin", "depois"), termo, false);
                  }),
                  "ok");
        EXPECT_EQ(dialogos(depois), std::vector<std::string>{"signPIN"});
        EXPECT_EQ(recusasDeToken(*sim), recusas);
    }
}

// The connection box names no button it does not show.
TEST_F(EscadaDeErrosTest, TheConnectionBoxNamesOnlyTheButtonsItShows)
{
    GuiStandIn gui;
    gui.answer("escolha", GuiStandIn::Answer::code(3));
    EXPECT_FALSE(OperacoesWebService::exibeErroConexao());
    ASSERT_EQ(gui.requests().size(), 1u);
    const std::vector<std::string> p = gui.requests()[0].parameters;
    ASSERT_EQ(p.size(), 5u);
    const std::string& mensagem = p[0];
    EXPECT_EQ(mensagem.find("AJUDA"), std::string::npos) << mensagem;
    const std::regex citado("\"([^\"]+)\"");
    int citados = 0;
    for (std::sregex_iterator i(mensagem.begin(), mensagem.end(), citado), fim; i != fim; ++i, ++citados) {
        const std::string botao = (*i)[1];
        EXPECT_TRUE(botao == p[1] || botao == p[2] || botao == p[3]) << botao;
    }
    EXPECT_GT(citados, 0);
}

// A rung whose question cannot be asked for want of a window: the caller is told the failure
// itself (an outage stays an outage, not a cancel nobody chose); where the rung needed the
// user's own credential (its notice of the change left out here), the operation is cancelled as
// the user who could not give it.
TEST_F(EscadaDeErrosTest, AQuestionThatCannotBeAskedLeavesTheFailureItself)
{
    GuiStandIn gui;
    gui.answerAny(GuiStandIn::Answer::code(Qor::KMS::Plugin::Gui::RESPOSTA_SEM_JANELA));
    auto compartimento = store->compartment("c-pin");
    const struct {
        const char* nome;
        std::function<void()> falha;
        const char* palavra; // the question the rung would have asked
        std::string esperado;
        bool avisos = true;  // the optional boxes
    } casos[] = {
        {"conexão", [] { throw Qor::KMS::API::ExcecaoConexao("Erro de conexão", "kms.erro.cliente.conexao"); },
         "escolha", "Qor::KMS::API::ExcecaoConexao"},
        {"mensagem ao usuário", [] { throw Qor::ExcecaoUsuario("Escolha um período maior que zero."); }, "alert",
         "Qor::ExcecaoUsuario"},
        {"erro inesperado", [] { throw Qor::ExcecaoSistema("falhou"); }, "diag", "Qor::ExcecaoSistema"},
        {"credencial de outro tipo",
         [] { throw Qor::KMS::API::ExcecaoCredencialNaoSuportada("Método não suportado", "kms.erro"); },
         "solicitaCredencial", "Qor::KMS::Plugin::ExcecaoOperacaoCancelada", false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const std::size_t antes = gui.requests().size();
        std::shared_ptr<Qor::KMS::API::Credenciais::Credencial> credencial;
        escada::Situacao situacao{Poco::Logger::get(kLogDaOperacao), *compartimento, "Operação de assinatura."};
        situacao.credencial = &credencial;
        situacao.pedeCredencial = [] {
            return Qor::KMS::Plugin::Gui::solicitaCredencial(Qor::KMS::API::Credenciais::Credencial::PIN, "PIN", "",
                                                             false);
        };
        situacao.trocasDeTipoRestantes = 1;
        OperacoesWebService::exibeDlgsErrosGenericos(c.avisos);
        EXPECT_EQ(desfecho([&] { escada::tenta(escada::degrausComuns(), situacao, c.falha); }), c.esperado);
        OperacoesWebService::exibeDlgsErrosGenericos(true);
        const auto pedidos = gui.requests();
        ASSERT_EQ(pedidos.size(), antes + 1);
        EXPECT_EQ(pedidos.back().word, c.palavra);
    }
}
