#include "AppFixture.h"
#include "SigningFixture.h"
#include "Poll.h"
#include "TestEnvironment.h"

#include <Qor/KMS/API/Credenciais/OTP.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/App/CascataDeErros.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/QorTascorDlg.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Portal/Excecoes.h>

#include <Poco/JSON/Object.h>
#include <Poco/Task.h>
#include <Poco/TaskManager.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <deque>

namespace Qor::Test {
namespace {

using KMS::App::OperacoesWebServiceApp;

// A term for one key, or (without a key) for the whole compartment.
KMS::API::TermoDePreAutorizacao termo(const std::string& chave, unsigned validade)
{
    if (chave.empty())
        return KMS::API::TermoDePreAutorizacao("Gerenciador", "todas", 10, validade);
    KMS::API::ContextoDeAssinatura contexto("id-" + chave, chave, false);
    return KMS::API::TermoDePreAutorizacao("Gerenciador", "uma", 10, validade, contexto);
}

class PreAutorizacaoTest : public SigningSuite {
protected:
    // Pre-authorisations the service holds for the compartment.
    std::size_t noServico(const std::string& compartimento)
    {
        auto r = sim->request("GET", "/_sim/compartments/" + compartimento);
        auto o = Poco::JSON::Parser().parse(r.body).extract<Poco::JSON::Object::Ptr>();
        return o->getValue<std::size_t>("preAuthorizations");
    }
};

TEST_F(PreAutorizacaoTest, KeyAndCompartmentPreAuthorisationsAreStoredThenRevokedTogether)
{
    GuiStandIn gui;
    const std::int64_t agora = Platform::Clock::now();
    Platform::Clock::fix(agora);
    const std::size_t antes = noServico("c-pin");
    {
        Respostas r({PIN});
        OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo("k-pin", 3600), nullptr);
        EXPECT_EQ(agora + 3600, store->conf().validadeToken("k-pin", ""));
        EXPECT_EQ((std::vector<std::string>{"Pré-autorizando assinaturas."}), r.titulos);
        EXPECT_EQ((std::vector<std::string>{"inicia: Pré-autorizando assinaturas.", "operacao: ok", "fim"}),
                  r.status->linhas());
    }
    {
        Respostas r({PIN});
        OperacoesWebServiceApp::preAutorizaCompartimento(*store->compartment("c-pin"), termo("", 600), nullptr);
        EXPECT_EQ(agora + 600, store->conf().validadeTokenCompartimento("c-pin"));
        EXPECT_EQ((std::vector<std::string>{"Pré autorizar assinatura compartimento"}), r.pedidos);
    }
    EXPECT_EQ(antes + 2, noServico("c-pin"));
    {
        // A wrong PIN shows the service's message and asks again.
        Respostas r({"0000", PIN});
        EXPECT_TRUE(OperacoesWebServiceApp::removeTodosTokensAssinatura(*store->compartment("c-pin"), nullptr));
        ASSERT_EQ(2u, r.caixas.size());
        EXPECT_EQ(0u, r.caixas[0].rfind("Erro! | ", 0));
        EXPECT_EQ("Pré-autorizações revogadas | Revogado com sucesso todas as pré-autorizações de assinatura.",
                  r.caixas[1]);
        EXPECT_EQ(2u, r.pedidos.size());
        // The refused attempt's dialog shows why and stays for the user to close.
        EXPECT_EQ((std::vector<std::string>{"inicia: Revogando Pré-autorizações.", "conclui: falha Erro: Credencial incorreta",
                                            "operacao: falha", "inicia: Revogando Pré-autorizações.", "operacao: ok",
                                            "fim"}),
                  r.status->linhas());
    }
    EXPECT_EQ(0u, noServico("c-pin"));
    EXPECT_EQ(0, store->conf().validadeToken("k-pin", ""));
    EXPECT_EQ(0, store->conf().validadeTokenCompartimento("c-pin"));
    {
        Respostas r({});
        EXPECT_FALSE(OperacoesWebServiceApp::removeTodosTokensAssinatura(*store->compartment("c-pin"), nullptr));
        EXPECT_TRUE(r.titulos.empty());
    }
    EXPECT_TRUE(gui.requests().empty());
}

// "Gerenciar certificado" hands the revocation of all the compartment its chooser lists, which
// carries none of its keys: once the service accepted, no stored grant of any of its keys is
// left, and the key panel offers a pre-authorisation again.
TEST_F(PreAutorizacaoTest, RevokingAllFromTheCompartmentChooserClearsEveryKeysGrant)
{
    GuiStandIn gui;
    {
        Respostas r({PIN, PIN});
        OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo("k-pin", 3600), nullptr);
        OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo("k-outra", 3600), nullptr);
    }
    const auto oferecido = [](const char* chave) {
        return KMS::Plugin::QorTascorDlg::temPreAutorizacao(store->conf().getChave(chave, false))
                   ? "Revogar pré-autorização"
                   : "Pré-autorizar assinaturas";
    };
    ASSERT_EQ(std::string(oferecido("k-pin")), "Revogar pré-autorização");
    std::shared_ptr<KMS::API::Compartimento> escolhido;
    for (const auto& c : store->conf().getCompartimentos(true, false, false))
        if (c->getUuid() == "c-pin")
            escolhido = c;
    ASSERT_NE(escolhido, nullptr);
    ASSERT_TRUE(escolhido->getChaves().empty());
    {
        Respostas r({PIN});
        EXPECT_TRUE(OperacoesWebServiceApp::removeTodosTokensAssinatura(*escolhido, nullptr));
    }
    EXPECT_EQ(0u, noServico("c-pin"));
    for (const char* chave : {"k-pin", "k-outra"}) {
        SCOPED_TRACE(chave);
        EXPECT_EQ(0, store->conf().validadeToken(chave, ""));
        EXPECT_EQ(std::string(oferecido(chave)), "Pré-autorizar assinaturas");
    }
}

// Every stored grant is revoked at the service, not only the latest; a refused revocation keeps
// the rows of the grants still alive, and a second revocation takes them.
TEST_F(PreAutorizacaoTest, RevokingAKeyOrACompartmentRevokesEveryGrantStored)
{
    GuiStandIn gui;
    const std::size_t antes = noServico("c-pin");
    {
        Respostas r({PIN, PIN, PIN, PIN});
        for (int i = 0; i < 2; ++i) {
            OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo("k-pin", 600 + i), nullptr);
            OperacoesWebServiceApp::preAutorizaCompartimento(*store->compartment("c-pin"), termo("", 600 + i), nullptr);
        }
    }
    std::vector<std::shared_ptr<KMS::API::Credenciais::TokenAssinatura>> concedidos;
    for (const auto& lista : {store->conf().tokensAssinatura(false), store->conf().tokensAssinaturaCompartimento()})
        for (const auto& [dono, token] : lista)
            concedidos.push_back(token.token);
    ASSERT_EQ(4u, concedidos.size());
    ASSERT_EQ(antes + 4, noServico("c-pin"));

    // While the compartment holds a grant, a key's revocation for any application takes the
    // compartment's grants: those go first here.
    sim->injectFault(R"({"path":"/kms/rest/v1/autorizacoes/*","method":"DELETE","action":"status","status":400,)"
                     R"("body":{"codigoErro":"KMS-ERR202","descricao":"dados invalidos"},"count":1})");
    {
        Respostas r({});
        EXPECT_FALSE(OperacoesWebServiceApp::autoRevogaAutorizacaoCompartimento("c-pin", nullptr));
        EXPECT_EQ(1u, r.caixas.size());
    }
    EXPECT_EQ(2u, store->conf().tokensAssinatura(false).size());
    EXPECT_EQ(1u, store->conf().tokensAssinaturaCompartimento().size());
    {
        Respostas r({});
        EXPECT_TRUE(OperacoesWebServiceApp::autoRevogaAutorizacaoCompartimento("c-pin", nullptr));
        EXPECT_TRUE(OperacoesWebServiceApp::autoRevogaAutorizacao("k-pin", "", nullptr));
        EXPECT_TRUE(r.caixas.empty());
    }
    EXPECT_TRUE(store->conf().tokensAssinatura(false).empty());
    EXPECT_TRUE(store->conf().tokensAssinaturaCompartimento().empty());
    EXPECT_EQ(antes, noServico("c-pin"));

    // The service refuses every one of them.
    auto compartimento = store->compartment("c-pin");
    const auto portal = KMS::OperacoesWebService::tokenUsuario(*compartimento, nullptr);
    for (const auto& token : concedidos) {
        SCOPED_TRACE(token->getUuid());
        EXPECT_THROW(store->conf().getKmsService(false)->assinarPreAutorizado(
                         *compartimento, *token, contextoSha256("k-pin", "depois"),
                         KMS::API::TermoDeAutorizacao("Gerenciador", "d"), portal),
                     KMS::API::ExcecaoTokenPreAutorizacao);
    }
}

// A phone compartment is told on the phone before the user types the code it shows.
TEST_F(PreAutorizacaoTest, PhoneCompartmentsAreNotifiedBeforeTheCredential)
{
    GuiStandIn gui;
    const auto notificacoes = [] { return pedidosDeNotificacao(*sim); };
    const std::size_t antes = notificacoes();
    {
        Respostas r({OTP});
        OperacoesWebServiceApp::preAutorizaCompartimento(*store->compartment("c-otp"), termo("", 600), nullptr);
        EXPECT_NE(0, store->conf().validadeTokenCompartimento("c-otp"));
    }
    EXPECT_TRUE(pollUntil([&] { return notificacoes() == antes + 1; }));
    {
        Respostas r({OTP});
        EXPECT_TRUE(OperacoesWebServiceApp::removeTodosTokensAssinatura(*store->compartment("c-otp"), nullptr));
        EXPECT_EQ(0, store->conf().validadeTokenCompartimento("c-otp"));
    }
    EXPECT_TRUE(pollUntil([&] { return notificacoes() == antes + 2; }));
    {
        // A PIN compartment's revocation tells no phone.
        Respostas r({PIN});
        EXPECT_TRUE(OperacoesWebServiceApp::removeTodosTokensAssinatura(*store->compartment("c-pin"), nullptr));
    }
    EXPECT_EQ(antes + 2, notificacoes());
    EXPECT_TRUE(gui.requests().empty());
}

// Each row: the service's answer to the first pre-authorisation request, the PINs typed, the
// answers of the "/gui" dialogs, and what the operation comes to.
TEST_F(PreAutorizacaoTest, ErrorCascadeOfAKeyPreAuthorisation)
{
    struct Linha {
        const char* nome;
        std::string falha;
        std::deque<std::string> pins;
        std::vector<std::pair<std::string, GuiStandIn::Answer>> respostas;
        std::string desfecho;
        std::size_t pedidosDeCredencial;
        std::vector<std::string> dialogos;
        bool guardado;
    };
    const std::string caminho = "/kms/rest/v1/chaves/k-pin/autorizacoes";
    const auto erro = [&](int status, int codigo) {
        return R"({"path":")" + caminho + R"(","method":"POST","action":"status","status":)" + std::to_string(status)
               + R"(,"body":{"codigoErro":"KMS-ERR)" + std::to_string(codigo) + R"(","descricao":"recusado"},"count":1})";
    };
    const auto escolha = [](int botao) { return std::make_pair(std::string("escolha"), GuiStandIn::Answer::code(botao)); };
    const std::vector<Linha> linhas = {
        {"PIN errado, depois o certo", "", {"0000", PIN}, {}, "ok", 2, {}, true},
        {"PIN errado, depois cancelado", "", {"0000"}, {}, "Qor::KMS::Plugin::ExcecaoOperacaoCancelada", 2, {}, false},
        {"cancelado de início", "", {}, {}, "Qor::KMS::Plugin::ExcecaoOperacaoCancelada", 1, {}, false},
        {"máximo de pré-autorizações, cancelar", erro(400, 231), {PIN}, {escolha(3)},
         "Qor::KMS::Plugin::ExcecaoOperacaoCancelada", 1, {"escolha"}, false},
        // The revocation's credential not given: the whole action is given up, with no new
        // request for the pre-authorisation's.
        {"máximo de pré-autorizações, revogação desistida", erro(400, 231), {PIN}, {escolha(2)},
         "Qor::KMS::Plugin::ExcecaoOperacaoCancelada", 2, {"escolha"}, false},
        {"usuário bloqueado: sem nova tentativa", erro(401, 110), {PIN, PIN}, {},
         "Qor::KMS::API::ExcecaoAutenticacaoUsuarioBloqueado", 1, {"alert"}, false},
        {"erro de servidor, tentar de novo", R"({"path":")" + caminho + R"(","method":"POST","action":"status","status":500,"body":{},"count":1})",
         {PIN, PIN}, {escolha(1)}, "ok", 2, {"escolha"}, true},
        {"compartimento não inicializado", erro(400, 220), {PIN}, {},
         "Qor::KMS::API::ExcecaoCompartimentoNaoInicializado", 1, {"redireciona"}, false},
        {"erro desconhecido", erro(400, 999), {PIN}, {}, "Qor::KMS::API::ExcecaoSistema", 1, {"diag"}, false},
    };
    for (const Linha& linha : linhas) {
        SCOPED_TRACE(linha.nome);
        GuiStandIn gui;
        for (const auto& [palavra, resposta] : linha.respostas)
            gui.answer(palavra, resposta);
        if (!linha.falha.empty())
            sim->injectFault(linha.falha);
        Respostas r(linha.pins);
        EXPECT_EQ(linha.desfecho, desfecho([&] {
                      OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo("k-pin", 600), nullptr);
                  }));
        EXPECT_EQ(linha.pedidosDeCredencial, r.pedidos.size());
        EXPECT_EQ(linha.dialogos, dialogos(gui));
        EXPECT_EQ(linha.guardado, store->conf().validadeToken("k-pin", "") != 0);
        sim->clearFaults();
        store->conf().removeTokenAssinatura("k-pin");
    }
}

// A service that names the other credential kind each time: the kind changes once, the
// credential of the new kind is asked, and the second refusal leaves the operation.
TEST_F(PreAutorizacaoTest, TheCredentialKindChangesOncePerOperation)
{
    const auto tipo207 = [](const std::string& metodo, const std::string& caminho) {
        return R"({"path":")" + caminho + R"(","method":")" + metodo + R"(","action":"status","status":400,)"
               R"("body":{"codigoErro":"KMS-ERR207","descricao":"credencial nao suportada"},"count":2})";
    };
    const struct {
        const char* nome;
        std::string falha;
        std::function<void()> operacao;
    } linhas[] = {
        {"pré-autorização da chave", tipo207("POST", "/kms/rest/v1/chaves/k-pin/autorizacoes"),
         [&] { OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo("k-pin", 600), nullptr); }},
        {"pré-autorização do compartimento", tipo207("POST", "/kms/rest/v1/compartimentos/c-pin/autorizacoes"),
         [&] { OperacoesWebServiceApp::preAutorizaCompartimento(*store->compartment("c-pin"), termo("", 600), nullptr); }},
        {"revogação de todas", tipo207("DELETE", "/kms/rest/v1/compartimentos/c-pin/autorizacoes"),
         [&] { OperacoesWebServiceApp::removeTodosTokensAssinatura(*store->compartment("c-pin"), nullptr); }},
    };
    for (const auto& linha : linhas) {
        SCOPED_TRACE(linha.nome);
        GuiStandIn gui;
        sim->injectFault(linha.falha);
        Respostas r({PIN, OTP, OTP});
        EXPECT_EQ("Qor::KMS::API::ExcecaoCredencialNaoSuportada", desfecho(linha.operacao));
        EXPECT_EQ(2u, r.pedidos.size());
        EXPECT_EQ(std::vector<std::string>{"alert"}, dialogos(gui));
        EXPECT_EQ(KMS::API::Credenciais::Credencial::OTP, store->compartment("c-pin")->getTipo());
        EXPECT_EQ(0, store->conf().validadeToken("k-pin", ""));
        EXPECT_EQ(0, store->conf().validadeTokenCompartimento("c-pin"));
        sim->clearFaults();
        store->conf().setCompartimentoTipo(*store->compartment("c-pin"), KMS::API::Credenciais::Credencial::PIN);
    }
}

// A grant valid for no time is refused before the service is asked: the store could not keep
// the token it would issue.
TEST_F(PreAutorizacaoTest, AZeroValidityIsRefusedBeforeTheService)
{
    GuiStandIn gui;
    const std::size_t antes = noServico("c-pin");
    Respostas r({PIN, PIN});
    EXPECT_EQ("Qor::ExcecaoUsuario", desfecho([&] {
                  OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo("k-pin", 0), nullptr);
              }));
    EXPECT_EQ("Qor::ExcecaoUsuario", desfecho([&] {
                  OperacoesWebServiceApp::preAutorizaCompartimento(*store->compartment("c-pin"), termo("", 0), nullptr);
              }));
    EXPECT_TRUE(r.pedidos.empty());
    EXPECT_EQ((std::vector<std::string>{"alert", "alert"}), dialogos(gui));
    EXPECT_EQ(antes, noServico("c-pin"));
}

// A task that ends with an exception outside the system's own (here its progress dialog
// throws): the operation sees a failure, its dialog shows the reason, nothing is stored and
// nothing hangs.
TEST_F(PreAutorizacaoTest, ATaskThrowingAStandardExceptionFailsTheOperation)
{
    struct Quebrado : StatusGravado {
        void iniciaEtapa(const std::string& t) override
        {
            StatusGravado::iniciaEtapa(t);
            throw std::runtime_error("quebrou");
        }
    };
    const struct {
        const char* nome;
        std::function<void()> operacao;
    } linhas[] = {
        {"pré-autorização da chave",
         [&] { OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo("k-pin", 600), nullptr); }},
        {"pré-autorização do compartimento",
         [&] { OperacoesWebServiceApp::preAutorizaCompartimento(*store->compartment("c-pin"), termo("", 600), nullptr); }},
        {"revogação de todas",
         [&] { OperacoesWebServiceApp::removeTodosTokensAssinatura(*store->compartment("c-pin"), nullptr); }},
    };
    for (const auto& linha : linhas) {
        SCOPED_TRACE(linha.nome);
        GuiStandIn gui;
        Respostas r({PIN});
        auto quebrado = std::make_shared<Quebrado>();
        r.status = quebrado;
        EXPECT_EQ("Qor::ExcecaoSistema", desfecho(linha.operacao));
        const auto linhas = quebrado->linhas();
        ASSERT_LE(3u, linhas.size());
        EXPECT_EQ("conclui: falha Erro: quebrou", linhas[linhas.size() - 2]);
        EXPECT_EQ("operacao: falha", linhas.back());
        EXPECT_EQ(std::vector<std::string>{"diag"}, dialogos(gui));
        EXPECT_EQ(0, store->conf().validadeToken("k-pin", ""));
        EXPECT_EQ(0, store->conf().validadeTokenCompartimento("c-pin"));
    }
}

// A virtualised installation shows no progress window: each operation still waits for its own
// task, and for no other, before it reads what the task wrote. An unrelated task keeps running
// on the shared task manager meanwhile (the refresh of the main window, say).
TEST_F(PreAutorizacaoTest, WithoutAProgressWindowEachOperationWaitsForItsOwnTaskOnly)
{
    class Alheia : public Poco::Task {
    public:
        Alheia() : Poco::Task("Alheia") {}
        void runTask() override
        {
            while (!isCancelled())
                sleep(1000);
        }
    };
    GuiStandIn gui;
    Poco::TaskManager& tarefas = KMS::Plugin::Gui::getTaskManager();
    Poco::AutoPtr<Poco::Task> alheia(new Alheia, true);
    tarefas.start(alheia.get());
    const std::size_t antes = noServico("c-pin");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Respostas r({PIN, PIN});
        r.status = nullptr;
        OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo("k-pin", 600 + i), nullptr);
        OperacoesWebServiceApp::preAutorizaCompartimento(*store->compartment("c-pin"), termo("", 600 + i), nullptr);
        EXPECT_EQ(2u, r.titulos.size());
    }
    EXPECT_EQ(3u, store->conf().tokensAssinatura(false).size());
    EXPECT_EQ(3u, store->conf().tokensAssinaturaCompartimento().size());
    EXPECT_EQ(antes + 6, noServico("c-pin"));
    {
        Respostas r({});
        r.status = nullptr;
        EXPECT_TRUE(OperacoesWebServiceApp::autoRevogaAutorizacaoCompartimento("c-pin", nullptr));
        EXPECT_TRUE(OperacoesWebServiceApp::autoRevogaAutorizacao("k-pin", "", nullptr));
    }
    EXPECT_EQ(antes, noServico("c-pin"));
    EXPECT_TRUE(store->conf().tokensAssinatura(false).empty());
    EXPECT_TRUE(store->conf().tokensAssinaturaCompartimento().empty());
    EXPECT_EQ(Poco::Task::TASK_RUNNING, alheia->state());
    alheia->cancel();
    EXPECT_TRUE(pollUntil([&] { return alheia->state() == Poco::Task::TASK_FINISHED; }));
}

// A compartment of its own, since it leaves the store.
TEST(RemocaoCompartimentoTest, PreAuthorisationsAreRevokedBeforeTheCompartmentLeaves)
{
    KmsSim servico(R"({"accounts": [{"username": "dora", "refreshToken": "refresh-dora", "accessToken": "tok-dora",
      "compartments": [{"uuid": "c-rem", "identificador": "sai", "tipo": "PIN", "pin": "4321", "pinAttempts": 99,
        "titular": {"nome": "Dora", "cpfCnpj": "00000000191"},
        "keys": [{"uuid": "k-rem", "identificador": "id-k-rem"}]}]}]})");
    KmsSimStore local(servico, "dora", "refresh-dora", {{"c-rem", KMS::API::Compartimento::Tipo::PIN, {"k-rem"}}});
    KMS::OperacoesWebService::invalidarTokenCache("dora");
    {
        Respostas r({"4321", "4321"});
        OperacoesWebServiceApp::preAutorizaPc(*local.compartment("c-rem"), termo("k-rem", 600), nullptr);
        OperacoesWebServiceApp::preAutorizaCompartimento(*local.compartment("c-rem"), termo("", 600), nullptr);
    }
    const auto preAutorizacoes = [&] {
        auto r = servico.request("GET", "/_sim/compartments/c-rem");
        return Poco::JSON::Parser().parse(r.body).extract<Poco::JSON::Object::Ptr>()->getValue<int>("preAuthorizations");
    };
    ASSERT_EQ(2, preAutorizacoes());

    OperacoesWebServiceApp::removeCompartimento(*local.compartment("c-rem"), false);
    EXPECT_EQ(0, preAutorizacoes());
    EXPECT_TRUE(local.conf().getUuidCompartimentosUsuario("dora").empty());
    EXPECT_FALSE(local.conf().existeChave("k-rem"));
    EXPECT_EQ(0, local.conf().validadeTokenCompartimento("c-rem"));
}

// The login service renews the account's login slower than a manager's operation waits: the
// manager's box says the login service is slow and to try again, after one attempt, and nothing
// else is shown or asked, whichever of the manager's operations met it.
TEST_F(PreAutorizacaoTest, EveryManagerLadderTellsTheSlowLoginServiceAsSlow)
{
    const std::string lento = std::string("Atenção! | ") + Portal::ExcecaoPortalDemorado().what();
    const struct {
        const char* nome;
        const std::vector<KMS::escada::Degrau>& (*escada)();
    } escadas[] = {
        {"importação", KMS::App::cascata::importacao},
        {"pré-autorização", KMS::App::cascata::preAutorizacao},
        {"revogação", KMS::App::cascata::revogacao},
    };
    GuiStandIn gui;
    for (const auto& e : escadas) {
        SCOPED_TRACE(e.nome);
        Respostas r({PIN});
        auto compartimento = store->compartment("c-pin");
        KMS::App::cascata::Situacao situacao(Poco::Logger::get("Qor::Test::Cascata"), *compartimento, e.nome, nullptr);
        int tentativas = 0;
        EXPECT_EQ(desfecho([&] {
                      KMS::escada::tenta(e.escada(), situacao, [&] {
                          ++tentativas;
                          throw Portal::ExcecaoPortalDemorado();
                      });
                  }),
                  "Qor::Portal::ExcecaoPortalDemorado");
        EXPECT_EQ(tentativas, 1);
        EXPECT_EQ(r.caixas, std::vector<std::string>{lento});
        EXPECT_TRUE(r.pedidos.empty());
    }
    EXPECT_TRUE(gui.requests().empty());
}

// The same met for real: the portal answers the renewal of the account's login after the
// manager's pre-authorisation stopped waiting for it (1 s here). The answer is still kept: the
// next pre-authorisation goes with it, refused by nobody.
TEST_F(PreAutorizacaoTest, APreAuthorisationWhoseRenewalOutlivesItsWaitIsToldAsSlow)
{
    auto& conf = store->conf();
    const unsigned prazoAntes = conf.getWSTimeout();
    const auto esperaAntes = KMS::OperacoesWebService::esperaPelaRenovacao();
    KMS::OperacoesWebService::tokenUsuario("alice", nullptr);
    conf.setWSTimeout(1);
    conf.getPortalWs(true);
    KMS::OperacoesWebService::defineEsperaPelaRenovacao(std::chrono::seconds(1));
    sim->expireAccessTokens("alice");
    sim->injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                         "action": "delay", "delayMs": 3000, "count": 1})");
    GuiStandIn gui;
    std::vector<std::string> caixas;
    std::string resultado;
    {
        Respostas r({PIN});
        resultado = desfecho([] {
            OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo("k-pin", 3600), nullptr);
        });
        caixas = r.caixas;
    }
    EXPECT_TRUE(KMS::OperacoesWebService::aguardaRenovacoes(KMS::OperacoesWebService::limiteDaRenovacao()));
    KMS::OperacoesWebService::defineEsperaPelaRenovacao(esperaAntes);
    conf.setWSTimeout(prazoAntes);
    conf.getPortalWs(true);
    EXPECT_EQ(resultado, "Qor::Portal::ExcecaoPortalDemorado");
    EXPECT_EQ(caixas, std::vector<std::string>{std::string("Atenção! | ") + Portal::ExcecaoPortalDemorado().what()});
    EXPECT_TRUE(gui.requests().empty());

    const std::size_t recusas = recusasDeToken(*sim);
    Respostas r({PIN});
    OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo("k-pin", 3600), nullptr);
    EXPECT_NE(0, conf.validadeToken("k-pin", ""));
    EXPECT_EQ(recusasDeToken(*sim), recusas);
    EXPECT_TRUE(r.caixas.empty());
}

// The revocation of every pre-authorisation whose account's login is to be renewed first, with
// the login service slower than the revocation waits: the renewal runs on a task under the
// revocation's progress, which closes with no reason of its own; the user reads once that the
// service is slow and is asked for no credential.
TEST_F(PreAutorizacaoTest, ARevocationWhoseLoginRenewalIsSlowTellsItOnceBeforeAnyPrompt)
{
    GuiStandIn gui;
    KMS::OperacoesWebService::invalidarTokenCache("alice");
    std::string resultado;
    {
        const RenovacaoLenta lenta(*sim, std::chrono::seconds(1), 3000);
        Respostas r({PIN});
        resultado = desfecho(
            [] { OperacoesWebServiceApp::removeTodosTokensAssinatura(*store->compartment("c-pin"), nullptr); });
        EXPECT_EQ(r.caixas, std::vector<std::string>{std::string("Atenção! | ") + Portal::ExcecaoPortalDemorado().what()});
        EXPECT_TRUE(r.pedidos.empty());
        EXPECT_EQ(r.titulos, std::vector<std::string>{"Revogando autorizações."});
        EXPECT_EQ(r.status->linhas(),
                  (std::vector<std::string>{"inicia: Confirmando o login.", "operacao: falha", "fim"}));
    }
    EXPECT_EQ(resultado, "Qor::Portal::ExcecaoPortalDemorado");
    EXPECT_TRUE(gui.requests().empty());
}

} // namespace
} // namespace Qor::Test
