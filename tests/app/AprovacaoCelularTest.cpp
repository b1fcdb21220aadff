#include "GuiStandIn.h"
#include "Poll.h"
#include "SigningFixture.h"
#include "TestEnvironment.h"

#include <Qor/KMS/App/AprovacaoCelular.h>
#include <Qor/KMS/AssinadorToken.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <Poco/JSON/Parser.h>
#include <Poco/TaskManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Qor::Test {
namespace {

using KMS::App::AprovacaoCelular;
using Etapa = AprovacaoCelular::Etapa;

// What an approval told, from its tasks' threads; the approval holds it as long as itself.
class Relatado : public std::enable_shared_from_this<Relatado> {
public:
    AprovacaoCelular::Relatos relatos()
    {
        AprovacaoCelular::Relatos r;
        r.etapa = [eu = shared_from_this()](Etapa e) {
            std::lock_guard<std::mutex> l(eu->m_);
            eu->etapas_.push_back(e);
        };
        r.concluida = [eu = shared_from_this()] {
            std::lock_guard<std::mutex> l(eu->m_);
            eu->concluida_ = true;
        };
        return r;
    }
    std::vector<Etapa> etapas() const
    {
        std::lock_guard<std::mutex> l(m_);
        return etapas_;
    }
    bool concluida() const
    {
        std::lock_guard<std::mutex> l(m_);
        return concluida_;
    }

private:
    mutable std::mutex m_;
    std::vector<Etapa> etapas_;
    bool concluida_ = false;
};

bool tarefasEncerradas()
{
    return pollUntil([] { return KMS::Plugin::Gui::getTaskManager().count() == 0; });
}

class AprovacaoCelularTest : public SigningSuite {
protected:
    void TearDown() override
    {
        for (const auto& aprovacao : aprovacoes_) {
            aprovacao->encerra();
            aprovacao->cancelaTarefas();
        }
        EXPECT_TRUE(tarefasEncerradas());
        KMS::OperacoesWebService::invalidarTokenCache("alice");
        SigningSuite::TearDown();
    }

    // An approval of the OTP compartment's key: a signature of "contrato", or (without it) a
    // pre-authorisation of the key.
    AprovacaoCelular& aprova(int tipo, const std::shared_ptr<Relatado>& relatado)
    {
        std::shared_ptr<KMS::API::ContextoDeAssinatura> contexto;
        if (tipo != KMS::Plugin::DLG_PRE_AUTORIZACAO)
            contexto = std::make_shared<KMS::API::ContextoDeAssinatura>(contextoSha256("k-otp", "contrato"));
        aprovacoes_.push_back(std::make_shared<AprovacaoCelular>(
            AprovacaoCelular::Dados{*store->compartment("c-otp"), contexto, "editor", "k-otp", "id-k-otp", tipo},
            relatado->relatos()));
        aprovacoes_.back()->abre();
        return *aprovacoes_.back();
    }

    // The requests waiting on the service; only those with a poll waiting on them right now
    // when asked so.
    static std::vector<std::string> aguardando(bool soSondados)
    {
        Poco::JSON::Array::Ptr lista =
            Poco::JSON::Parser().parse(sim->request("GET", "/_sim/pending").body).extract<Poco::JSON::Array::Ptr>();
        std::vector<std::string> uuids;
        for (std::size_t i = 0; i < lista->size(); ++i) {
            auto p = lista->getObject(static_cast<unsigned int>(i));
            if (p->getValue<std::string>("outcome") == "aguardando" && (!soSondados || p->getValue<int>("polls") > 0))
                uuids.push_back(p->getValue<std::string>("uuid"));
        }
        return uuids;
    }
    static std::size_t aguardandoSondados() { return aguardando(true).size(); }

    // The uuid of the request waiting on the service once a monitor polls it.
    static std::string pendenteSondado()
    {
        std::string uuid;
        pollUntil([&] {
            uuid = sim->polledPending();
            return !uuid.empty();
        });
        return uuid;
    }

    static std::size_t renovacoesNoPortal() { return pedidosDeToken(*sim); }

    std::vector<std::shared_ptr<AprovacaoCelular>> aprovacoes_;
};

// A request sent, then what the phone (or the session) does while the monitor polls, and how
// the approval ends.
TEST_F(AprovacaoCelularTest, ASentRequestEndsAsThePhoneAnswers)
{
    // The portal token ends while the phone has not answered: the service refuses the next
    // poll, which goes again with a renewed token and brings the approval given after it.
    const auto aprovadaAposExpirar = [](const std::string& u) {
        const std::size_t antes = renovacoesNoPortal();
        sim->expireAccessTokens("alice");
        ASSERT_TRUE(pollUntil([&] { return renovacoesNoPortal() > antes; }));
        ASSERT_TRUE(pollUntil([&] { return sim->polledPending() == u; }));
        sim->decide(u, true);
    };
    // The portal token ends and its renewal takes longer than a poll waits for it: the polls go
    // on across it, and the approval given after it is taken.
    const auto aprovadaAposRenovacaoLenta = [](const std::string& u) {
        const RenovacaoLenta lenta(*sim, std::chrono::seconds(1), 4000);
        sim->expireAccessTokens("alice");
        // The portal holds the renewal, with no poll at the service meanwhile: the one polled
        // next came after it.
        ASSERT_TRUE(pollUntil([] { return sim->faultsQueued() == 0; }));
        ASSERT_TRUE(pollUntil([&] { return sim->polledPending() == u; }));
        sim->decide(u, true);
    };
    // A poll fails on the way (the service's error, a dropped connection): the request is still
    // held at the service, and the next poll brings the approval.
    const auto aprovadaAposFalha = [](const char* acao) {
        return [acao](const std::string& u) {
            sim->injectFault(std::string(R"({"path": "/kms/rest/v1/assinaturas/)") + u + R"(*", "method": "GET", )"
                             + acao + "}");
            ASSERT_TRUE(pollUntil([] { return sim->faultsQueued() == 0; }));
            ASSERT_TRUE(pollUntil([&] { return sim->polledPending() == u; }));
            sim->decide(u, true);
        };
    };
    const struct {
        const char* nome;
        int tipo;
        std::uint32_t segundos;
        std::function<void(const std::string& uuid)> entao;
        const char* resultado; // "assinatura", "token", or "" (still open, the send failed)
    } casos[] = {
        {"assinatura aprovada", KMS::Plugin::DLG_ASSINATURA, 0, [](const std::string& u) { sim->decide(u, true); },
         "assinatura"},
        {"pre-autorizacao aprovada", KMS::Plugin::DLG_PRE_AUTORIZACAO, 600,
         [](const std::string& u) { sim->decide(u, true); }, "token"},
        {"recusada no celular", KMS::Plugin::DLG_ASSINATURA, 0, [](const std::string& u) { sim->decide(u, false); },
         ""},
        {"token do portal expirado", KMS::Plugin::DLG_ASSINATURA, 0, aprovadaAposExpirar, "assinatura"},
        {"pre-autorizacao com token expirado", KMS::Plugin::DLG_PRE_AUTORIZACAO, 600, aprovadaAposExpirar, "token"},
        {"renovacao mais lenta que a consulta", KMS::Plugin::DLG_ASSINATURA, 0, aprovadaAposRenovacaoLenta,
         "assinatura"},
        {"erro do servico numa consulta", KMS::Plugin::DLG_ASSINATURA, 0,
         aprovadaAposFalha(R"("action": "status", "status": 500)"), "assinatura"},
        {"conexao perdida numa consulta", KMS::Plugin::DLG_ASSINATURA, 0, aprovadaAposFalha(R"("action": "drop")"),
         "assinatura"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const auto relatado = std::make_shared<Relatado>();
        AprovacaoCelular& aprovacao = aprova(c.tipo, relatado);
        aprovacao.envia({"Contrato revisado", c.segundos});
        const std::string uuid = pendenteSondado();
        ASSERT_FALSE(uuid.empty());
        ASSERT_EQ(aprovacao.monitores().size(), 1u);
        ASSERT_TRUE(pollUntil([&] { return relatado->etapas().size() == 2; }));
        EXPECT_EQ(relatado->etapas(), (std::vector<Etapa>{Etapa::Enviando, Etapa::Enviado}));
        c.entao(uuid);

        const std::string resultado = c.resultado;
        if (resultado.empty()) {
            ASSERT_TRUE(pollUntil([&] { return relatado->etapas().size() == 3; }));
            EXPECT_EQ(relatado->etapas(), (std::vector<Etapa>{Etapa::Enviando, Etapa::Enviado, Etapa::ErroEnvio}));
            // The user may send again: the approval waits on.
            EXPECT_TRUE(aprovacao.aberta());
            EXPECT_FALSE(relatado->concluida());
        } else {
            ASSERT_TRUE(pollUntil([&] { return relatado->concluida(); }));
            EXPECT_EQ(relatado->etapas().size(), 2u);
            EXPECT_FALSE(aprovacao.aberta());
            EXPECT_EQ(aprovacao.pedidoConcluido().descricao, "Contrato revisado");
            EXPECT_EQ(aprovacao.pedidoConcluido().segundos, c.segundos);
            EXPECT_EQ(aprovacao.qrCode(), nullptr);
        }
        if (resultado == "assinatura") {
            ASSERT_EQ(aprovacao.assinaturas().size(), 1u);
            EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-otp"), "contrato", aprovacao.assinaturas().front()));
            EXPECT_EQ(aprovacao.token(), nullptr);
        }
        if (resultado == "token") {
            ASSERT_NE(aprovacao.token(), nullptr);
            EXPECT_TRUE(aprovacao.assinaturas().empty());
            // A key's pre-authorisation is kept for every application.
            const auto guardado = KMS::AssinadorToken::getInstance().obtemTokenAplicacao("k-otp", "");
            ASSERT_NE(guardado, nullptr);
            EXPECT_EQ(guardado->getUuid(), aprovacao.token()->getUuid());
        }
        aprovacao.encerra();
        aprovacao.cancelaTarefas();
        EXPECT_TRUE(tarefasEncerradas());
    }
}

// The user gives up an approval whose send hangs at the service and sends another: one send at
// a time in the process, so the second is not made while the first registers, and says so;
// sent again once the first returned, it goes and signs.
TEST_F(AprovacaoCelularTest, ASendWhileAnEarlierOneHangsShowsTheSendErrorAndGoesWhenSentAgain)
{
    const std::size_t antes = pedidosDeAssinatura(*sim, "k-otp");
    sim->injectFault(R"({"path": "/kms/rest/v1/chaves/k-otp/assinaturas", "method": "POST", "action": "delay",
                         "delayMs": 3000, "count": 1})");
    const auto abandonada = std::make_shared<Relatado>();
    AprovacaoCelular& primeira = aprova(KMS::Plugin::DLG_ASSINATURA, abandonada);
    primeira.envia({"Primeiro", 0});
    // Given up once its request is at the service (one given up before makes none).
    ASSERT_TRUE(pollUntil([] { return sim->faultsQueued() == 0; }));
    primeira.encerra();
    primeira.cancelaTarefas();

    const auto relatado = std::make_shared<Relatado>();
    AprovacaoCelular& segunda = aprova(KMS::Plugin::DLG_ASSINATURA, relatado);
    segunda.envia({"Segundo", 0});
    ASSERT_TRUE(pollUntil([&] { return relatado->etapas().size() == 2; })) << "the send was dropped without a word";
    EXPECT_EQ(relatado->etapas(), (std::vector<Etapa>{Etapa::Enviando, Etapa::EnvioOcupado}));
    EXPECT_TRUE(segunda.aberta());

    // The first request returns to a closed approval: it watches nothing and tells nothing.
    ASSERT_TRUE(tarefasEncerradas());
    EXPECT_EQ(abandonada->etapas(), std::vector<Etapa>{Etapa::Enviando});
    EXPECT_TRUE(primeira.monitores().empty());

    segunda.envia({"Segundo", 0});
    const std::string uuid = pendenteSondado();
    ASSERT_FALSE(uuid.empty());
    ASSERT_TRUE(pollUntil([&] { return relatado->etapas().size() == 4; }));
    EXPECT_EQ(relatado->etapas(),
              (std::vector<Etapa>{Etapa::Enviando, Etapa::EnvioOcupado, Etapa::Enviando, Etapa::Enviado}));
    sim->decide(uuid, true);
    ASSERT_TRUE(pollUntil([&] { return relatado->concluida(); }));
    ASSERT_EQ(segunda.assinaturas().size(), 1u);
    EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-otp"), "contrato", segunda.assinaturas().front()));
    EXPECT_EQ(segunda.pedidoConcluido().descricao, "Segundo");
    // The dropped send never reached the service: the first request and the second's retry did.
    EXPECT_EQ(pedidosDeAssinatura(*sim, "k-otp"), antes + 2);
}

// The user gives up a pre-authorisation on the phone while its request hangs at the service,
// which then fails: nobody is asked or told about it (no "/gui" request, where the error
// ladder would alert or ask), and the process's send lock is free once the request failed, so
// another approval's send goes.
TEST_F(AprovacaoCelularTest, AGivenUpRequestThatFailsAsksNobodyAndTheNextSendGoes)
{
    const std::string pedido = R"("path": "/kms/rest/v1/chaves/k-otp/autorizacoes", "method": "POST")";
    const struct {
        const char* nome;
        std::string falha;
        bool qrCode; // the offline request instead of the send
    } casos[] = {
        // Past the client's deadline (2 s here): the time-out rung's alert.
        {"tempo esgotado", "{" + pedido + R"(, "action": "delay", "delayMs": 15000})", false},
        // The server-error rung's question, and the connection rung's.
        {"erro de servidor", "{" + pedido + R"(, "action": "status", "status": 500, "delayMs": 4000})", false},
        {"conexao perdida", "{" + pedido + R"(, "action": "drop", "delayMs": 4000})", false},
        {"QR code, erro de servidor", "{" + pedido + R"(, "action": "status", "status": 500, "delayMs": 4000})",
         true},
    };
    const PrazoDoServico prazo(2);
    GuiStandIn gui;
    // A prompt nobody answers: a worker waiting for one holds whatever it holds for good.
    GuiStandIn::Answer semResposta;
    semResposta.waitFor = gui.dir() + "/nunca";
    gui.answerAny(semResposta);
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        sim->injectFault(c.falha);
        const auto abandonada = std::make_shared<Relatado>();
        AprovacaoCelular& primeira = aprova(KMS::Plugin::DLG_PRE_AUTORIZACAO, abandonada);
        const auto pede = [&](AprovacaoCelular& a, const char* descricao) {
            if (c.qrCode)
                a.solicitaQrCode({descricao, 3600});
            else
                a.envia({descricao, 3600});
        };
        pede(primeira, "Primeira");
        // Given up once the request is at the service, before it fails.
        ASSERT_TRUE(pollUntil([] { return sim->faultsQueued() == 0; }));
        primeira.encerra();
        primeira.cancelaTarefas();
        EXPECT_TRUE(tarefasEncerradas()) << "the given-up request's worker still waits";

        const auto relatado = std::make_shared<Relatado>();
        AprovacaoCelular& segunda = aprova(KMS::Plugin::DLG_PRE_AUTORIZACAO, relatado);
        pede(segunda, "Segunda");
        if (!c.qrCode) {
            const std::string uuid = pendenteSondado();
            ASSERT_FALSE(uuid.empty());
            ASSERT_TRUE(pollUntil([&] { return relatado->etapas().size() == 2; }));
            EXPECT_EQ(relatado->etapas(), (std::vector<Etapa>{Etapa::Enviando, Etapa::Enviado}));
            sim->decide(uuid, true);
        }
        ASSERT_TRUE(pollUntil([&] { return relatado->concluida(); }));
        EXPECT_TRUE(segunda.token() != nullptr || segunda.qrCode() != nullptr);
        // The given-up one told nothing after it was given up (its progress only, before).
        EXPECT_EQ(abandonada->etapas(),
                  std::vector<Etapa>{c.qrCode ? Etapa::ObtendoQrCode : Etapa::Enviando});
        EXPECT_TRUE(gui.requests().empty()) << gui.requests().front().word;
        segunda.encerra();
        segunda.cancelaTarefas();
        EXPECT_TRUE(tarefasEncerradas());
    }
    writeFile(gui.dir() + "/nunca", "");
}

// An approval still waited for whose request failed asks the user as before, but without the
// send lock: while its prompt is open another approval's send goes; the answer then decides
// the first one's end.
TEST_F(AprovacaoCelularTest, WhileAFailedSendAsksTheUserAnotherApprovalSends)
{
    const std::string pedido = R"("path": "/kms/rest/v1/chaves/k-otp/autorizacoes", "method": "POST")";
    const struct {
        const char* nome;
        std::string falha;
        const char* palavra; // the prompt
        int resposta;        // its answer: "Cancelar", or the alert's OK
    } casos[] = {
        {"erro de servidor", "{" + pedido + R"(, "action": "status", "status": 500})", "escolha", 3},
        // A send with no answer in time asks nothing: the dialog's frame tells it.
    };
    const PrazoDoServico prazo(2);
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        GuiStandIn gui;
        GuiStandIn::Answer resposta = GuiStandIn::Answer::code(c.resposta);
        resposta.waitFor = gui.dir() + "/responde";
        gui.answer(c.palavra, resposta);
        sim->injectFault(c.falha);
        const auto relatadoA = std::make_shared<Relatado>();
        AprovacaoCelular& a = aprova(KMS::Plugin::DLG_PRE_AUTORIZACAO, relatadoA);
        a.envia({"A", 3600});
        const auto pedidos = gui.waitForRequests(1);
        EXPECT_EQ(pedidos.at(0).word, c.palavra);

        const auto relatadoB = std::make_shared<Relatado>();
        AprovacaoCelular& b = aprova(KMS::Plugin::DLG_PRE_AUTORIZACAO, relatadoB);
        b.envia({"B", 3600});
        EXPECT_TRUE(pollUntil([&] { return relatadoB->etapas().size() == 2; }));
        EXPECT_EQ(relatadoB->etapas(), (std::vector<Etapa>{Etapa::Enviando, Etapa::Enviado}));

        writeFile(gui.dir() + "/responde", "");
        EXPECT_TRUE(pollUntil([&] { return relatadoA->etapas().size() == 2; }));
        EXPECT_EQ(relatadoA->etapas(), (std::vector<Etapa>{Etapa::Enviando, Etapa::ErroEnvio}));
        EXPECT_EQ(gui.requests().size(), 1u);
        for (AprovacaoCelular* aprovacao : {&a, &b}) {
            aprovacao->encerra();
            aprovacao->cancelaTarefas();
        }
        EXPECT_TRUE(tarefasEncerradas());
    }
}

// Three requests out, all polled while their portal token expires: the account is renewed once
// for all of them and each goes on waiting. A request refused on the phone ends alone and says
// nothing while a newer one waits; the newest's approval ends the approval with its request.
TEST_F(AprovacaoCelularTest, EachRequestIsPolledOnItsOwnAcrossATokenRenewal)
{
    const auto relatado = std::make_shared<Relatado>();
    AprovacaoCelular& aprovacao = aprova(KMS::Plugin::DLG_ASSINATURA, relatado);
    std::vector<std::string> pendentes;
    for (const char* descricao : {"A", "B", "C"}) {
        const std::size_t enviados = relatado->etapas().size();
        ASSERT_TRUE(aprovacao.envia({descricao, 0}));
        ASSERT_TRUE(pollUntil([&] { return relatado->etapas().size() == enviados + 2; })) << descricao;
        std::string uuid;
        ASSERT_TRUE(pollUntil([&] {
            for (const std::string& u : aguardando(true))
                if (std::find(pendentes.begin(), pendentes.end(), u) == pendentes.end())
                    uuid = u;
            return !uuid.empty();
        })) << descricao;
        pendentes.push_back(uuid);
    }
    ASSERT_EQ(aprovacao.monitores().size(), 3u);
    const std::size_t antes = renovacoesNoPortal();
    sim->expireAccessTokens("alice");
    // Each monitor polls again with the renewed token (the sim's list counts the polls waiting).
    ASSERT_TRUE(pollUntil([&] { return renovacoesNoPortal() > antes && aguardandoSondados() == pendentes.size(); }));
    EXPECT_EQ(renovacoesNoPortal(), antes + 1);

    sim->decide(pendentes[0], false);
    ASSERT_TRUE(pollUntil([&] { return aguardandoSondados() == pendentes.size() - 1; }));
    sim->decide(pendentes[2], true);
    ASSERT_TRUE(pollUntil([&] { return relatado->concluida(); }));
    // Sent, sent, sent: the older request's refusal showed no error.
    EXPECT_EQ(relatado->etapas(), (std::vector<Etapa>{Etapa::Enviando, Etapa::Enviado, Etapa::Enviando, Etapa::Enviado,
                                                      Etapa::Enviando, Etapa::Enviado}));
    EXPECT_EQ(aprovacao.pedidoConcluido().descricao, "C");
    ASSERT_EQ(aprovacao.assinaturas().size(), 1u);
    EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-otp"), "contrato", aprovacao.assinaturas().front()));
}

// The service refuses the account's portal token as expired when the request is sent (or the
// QR image asked for): the token is renewed and the request made again, with nobody asked for
// a new login.
TEST_F(AprovacaoCelularTest, ARequestSentWithAnExpiredTokenGoesWithARenewedOne)
{
    GuiStandIn gui;
    for (const bool qrCode : {false, true}) {
        SCOPED_TRACE(qrCode ? "QR code" : "envio");
        const auto relatado = std::make_shared<Relatado>();
        AprovacaoCelular& aprovacao = aprova(KMS::Plugin::DLG_ASSINATURA, relatado);
        // A token the cache still holds valid, which the service no longer takes.
        KMS::OperacoesWebService::confirmaTokenUsuario(*store->compartment("c-otp"));
        sim->expireAccessTokens("alice");
        const std::size_t antes = renovacoesNoPortal();
        if (qrCode) {
            aprovacao.solicitaQrCode({"Contrato", 0});
            ASSERT_TRUE(pollUntil([&] { return relatado->concluida(); }));
            EXPECT_NE(aprovacao.qrCode(), nullptr);
        } else {
            aprovacao.envia({"Contrato", 0});
            ASSERT_TRUE(pollUntil([&] { return relatado->etapas().size() == 2; }));
            EXPECT_EQ(relatado->etapas(), (std::vector<Etapa>{Etapa::Enviando, Etapa::Enviado}));
        }
        EXPECT_EQ(renovacoesNoPortal(), antes + 1);
        EXPECT_TRUE(gui.requests().empty()) << gui.requests().front().word;
        aprovacao.encerra();
        aprovacao.cancelaTarefas();
        EXPECT_TRUE(tarefasEncerradas());
    }
}

// The request is sent while the login's renewal takes longer than the send waits for it: the
// send failed, saying the login service is slow, with no box; sent again once the renewal
// stored its answer, it goes.
TEST_F(AprovacaoCelularTest, ASendThatMeetsASlowRenewalSaysTheLoginServiceIsSlowAndGoesWhenSentAgain)
{
    GuiStandIn gui;
    const auto relatado = std::make_shared<Relatado>();
    AprovacaoCelular& aprovacao = aprova(KMS::Plugin::DLG_ASSINATURA, relatado);
    {
        // A token the cache still holds valid, which the service no longer takes.
        KMS::OperacoesWebService::confirmaTokenUsuario(*store->compartment("c-otp"));
        const RenovacaoLenta lenta(*sim, std::chrono::seconds(1), 3000);
        sim->expireAccessTokens("alice");
        aprovacao.envia({"Contrato", 0});
        ASSERT_TRUE(pollUntil([&] { return relatado->etapas().size() == 2; }));
        EXPECT_EQ(relatado->etapas(), (std::vector<Etapa>{Etapa::Enviando, Etapa::ErroEnvioDemorado}));
    }
    ASSERT_TRUE(pollUntil([&] { return aprovacao.envia({"Contrato", 0}); }));
    ASSERT_TRUE(pollUntil([&] { return relatado->etapas().size() == 4; }));
    EXPECT_EQ(relatado->etapas(),
              (std::vector<Etapa>{Etapa::Enviando, Etapa::ErroEnvioDemorado, Etapa::Enviando, Etapa::Enviado}));
    EXPECT_TRUE(gui.requests().empty()) << gui.requests().front().word;
}

// The portal refuses to renew the token while a request waits (the session was revoked): the
// user is asked to log in again; given up meanwhile, the request ends with its prompt and
// nothing is told.
TEST_F(AprovacaoCelularTest, ALoginPromptOfAWaitingRequestEndsWhenTheRequestIsGivenUp)
{
    GuiStandIn gui;
    GuiStandIn::Answer semResposta = GuiStandIn::Answer::code(5);
    semResposta.waitFor = gui.dir() + "/nunca";
    gui.answer("recuperaPortal", semResposta);
    const auto relatado = std::make_shared<Relatado>();
    AprovacaoCelular& aprovacao = aprova(KMS::Plugin::DLG_ASSINATURA, relatado);
    aprovacao.envia({"Contrato", 0});
    ASSERT_FALSE(pendenteSondado().empty());
    sim->request("POST", "/_sim/revoke-sessions", R"({"username":"alice"})");
    sim->expireAccessTokens("alice");
    ASSERT_EQ(gui.waitForRequests(1).at(0).word, "recuperaPortal");
    aprovacao.encerra();
    aprovacao.cancelaTarefas();
    EXPECT_TRUE(tarefasEncerradas()) << "the monitor still waits for the prompt";
    EXPECT_EQ(relatado->etapas(), (std::vector<Etapa>{Etapa::Enviando, Etapa::Enviado}));
    writeFile(gui.dir() + "/nunca", "");
    store->conf().alteraTokenUsuario("alice", KMS::API::AutenticacaoQOrCloud(novoLogin(*sim)));
}

// The offline request brings the QR image for the phone and ends the approval; an approval
// that ended meanwhile takes nothing.
TEST_F(AprovacaoCelularTest, TheOfflineRequestBringsTheQrImageWhileTheApprovalWaits)
{
    for (const bool encerradaAntes : {false, true}) {
        SCOPED_TRACE(encerradaAntes ? "encerrada antes" : "aberta");
        const auto relatado = std::make_shared<Relatado>();
        AprovacaoCelular& aprovacao = aprova(KMS::Plugin::DLG_ASSINATURA, relatado);
        if (encerradaAntes) {
            EXPECT_TRUE(aprovacao.encerra());
        }
        aprovacao.solicitaQrCode({"Contrato offline", 60});
        ASSERT_TRUE(tarefasEncerradas());
        // The only stage told is the progress while it waits.
        EXPECT_EQ(relatado->etapas(),
                  encerradaAntes ? std::vector<Etapa>{} : std::vector<Etapa>{Etapa::ObtendoQrCode});
        EXPECT_EQ(relatado->concluida(), !encerradaAntes);
        if (encerradaAntes) {
            EXPECT_EQ(aprovacao.qrCode(), nullptr);
            continue;
        }
        ASSERT_NE(aprovacao.qrCode(), nullptr);
        ASSERT_GT(aprovacao.qrCode()->size(), 8u);
        EXPECT_EQ(aprovacao.qrCode()->bytesToString().substr(1, 3), "PNG");
        EXPECT_EQ(aprovacao.pedidoConcluido().descricao, "Contrato offline");
        EXPECT_EQ(aprovacao.pedidoConcluido().segundos, 60u);
        EXPECT_FALSE(aprovacao.encerra());
    }
}

// The user declines the new login the offline request's renewal asked for while the approval
// still waits: the request ended, so the row leaves its progress for the failure, as the send's
// does, and the approval waits on for another try.
TEST_F(AprovacaoCelularTest, AnOfflineRequestWhoseLoginQuestionWasDeclinedLeavesNoProgress)
{
    GuiStandIn gui;
    gui.answer("recuperaPortal", GuiStandIn::Answer::code(6));
    // A token the cache still holds valid, which the service no longer takes, and a login the
    // portal no longer renews.
    KMS::OperacoesWebService::confirmaTokenUsuario(*store->compartment("c-otp"));
    sim->request("POST", "/_sim/revoke-sessions", R"({"username":"alice"})");
    sim->expireAccessTokens("alice");
    const auto relatado = std::make_shared<Relatado>();
    AprovacaoCelular& aprovacao = aprova(KMS::Plugin::DLG_ASSINATURA, relatado);
    aprovacao.solicitaQrCode({"Contrato", 0});
    ASSERT_TRUE(tarefasEncerradas());
    const auto perguntas = gui.requests();
    ASSERT_EQ(perguntas.size(), 1u);
    EXPECT_EQ(perguntas.front().word, "recuperaPortal");
    EXPECT_EQ(relatado->etapas(), (std::vector<Etapa>{Etapa::ObtendoQrCode, Etapa::ErroQrCode}));
    EXPECT_TRUE(aprovacao.aberta());
    EXPECT_FALSE(relatado->concluida());
    EXPECT_EQ(aprovacao.qrCode(), nullptr);
    store->conf().alteraTokenUsuario("alice", KMS::API::AutenticacaoQOrCloud(novoLogin(*sim)));
}

} // namespace
} // namespace Qor::Test
