#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Portal/Excecoes.h>

#include <ChildProcess.h>
#include <GuiStandIn.h>
#include <LogCapture.h>
#include <Poll.h>
#include <SigningFixture.h>
#include <TestEnvironment.h>
#include <TestStore.h>
#include <ThrowingRunner.h>

#include <Poco/Data/Session.h>
#include <Poco/Task.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <vector>

using Qor::KMS::OperacoesWebService;
using Qor::KMS::API::AutenticacaoQOrCloud;
using Qor::Platform::Clock;
using namespace Qor::Test;
namespace Plugin = Qor::KMS::Plugin;

namespace {

class TokenPortalTest : public SigningSuite {
protected:
    void SetUp() override { OperacoesWebService::invalidarTokenCache("alice"); }

    std::size_t renovacoes() const { return pedidosDeToken(*sim); }

};

class Cancelada : public Poco::Task {
public:
    Cancelada() : Poco::Task("Cancelada") { cancel(); }
    void runTask() override {}
};

class Tarefa : public Poco::Task {
public:
    Tarefa() : Poco::Task("Tarefa") {}
    void runTask() override {}
};

std::size_t linhas(LogCapture& log, const std::string& trecho)
{
    std::size_t n = 0;
    for (const std::string& linha : log.lines())
        n += linha.find(trecho) != std::string::npos ? 1 : 0;
    return n;
}

} // namespace

TEST_F(TokenPortalTest, FirstUseRenewsAndTheCachedTokenServesUntilItsLast15Seconds)
{
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::OperacoesWebService::tokenUsuario"));
    const std::size_t antes = renovacoes();
    const AutenticacaoQOrCloud primeiro = OperacoesWebService::tokenUsuario("alice", nullptr);
    log->detach();
    EXPECT_FALSE(primeiro.getAccessToken().empty());
    EXPECT_EQ(renovacoes(), antes + 1);
    EXPECT_EQ(log->lines().at(1), "Token do portal para o usuário alice obtido do banco (access_token_vazio=1 access_token_len=0).");
    // The rotated refresh token is what the store keeps now.
    EXPECT_EQ(store->conf().tokenUsuario("alice").getRefreshToken(), primeiro.getRefreshToken());

    Clock::fix(primeiro.getExpiracao() - 20);
    EXPECT_EQ(OperacoesWebService::tokenUsuario("alice", nullptr).getAccessToken(), primeiro.getAccessToken());
    EXPECT_EQ(renovacoes(), antes + 1);
    Clock::fix(primeiro.getExpiracao() - 10);
    EXPECT_NE(OperacoesWebService::tokenUsuario("alice", nullptr).getAccessToken(), primeiro.getAccessToken());
    EXPECT_EQ(renovacoes(), antes + 2);

    // The cache handed out is a copy.
    auto copia = OperacoesWebService::getCacheCloudAuth();
    copia.clear();
    EXPECT_EQ(OperacoesWebService::getCacheCloudAuth().count("alice"), 1u);
}

TEST_F(TokenPortalTest, ARefreshTokenAnotherProcessRotatedIsTheOneRenewed)
{
    const AutenticacaoQOrCloud emCache = OperacoesWebService::tokenUsuario("alice", nullptr);
    // Another process logged in again: the cached refresh token is no longer valid.
    sim->request("POST", "/_sim/revoke-sessions", R"({"username":"alice"})");
    store->conf().alteraTokenUsuario("alice", AutenticacaoQOrCloud(novoLogin(*sim)));
    Clock::fix(emCache.getExpiracao());
    GuiStandIn gui;
    EXPECT_FALSE(OperacoesWebService::tokenUsuario("alice", nullptr).getAccessToken().empty());
    EXPECT_TRUE(gui.requests().empty());
}

TEST_F(TokenPortalTest, ARefusedRenewalAsksForALoginAndEndsWhenNothingChanged)
{
    OperacoesWebService::tokenUsuario("alice", nullptr);
    sim->request("POST", "/_sim/revoke-sessions", R"({"username":"alice"})");
    Clock::fix(Clock::now() + 3600);
    {
        GuiStandIn gui;
        gui.answer("recuperaPortal", GuiStandIn::Answer::code(6)); // the user does not log in
        EXPECT_THROW(OperacoesWebService::tokenUsuario("alice", nullptr), Plugin::ExcecaoOperacaoCancelada);
        EXPECT_EQ(dialogos(gui), std::vector<std::string>{"recuperaPortal"});
    }
    {
        GuiStandIn gui;
        gui.answer("recuperaPortal", GuiStandIn::Answer::code(5)); // logged in, yet the store holds the same token
        Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::OperacoesWebService::tokenUsuario"));
        EXPECT_THROW(OperacoesWebService::tokenUsuario("alice", nullptr), Plugin::ExcecaoOperacaoCancelada);
        log->detach();
        EXPECT_EQ(dialogos(gui), std::vector<std::string>{"recuperaPortal"});
        EXPECT_EQ(log->lines().back().rfind("Recuperacao de login concluida, mas o refresh_token do banco continua igual", 0), 0u);
    }
    // A cancelled task stops before asking the portal.
    const std::size_t antes = renovacoes();
    Poco::AutoPtr<Cancelada> tarefa(new Cancelada);
    EXPECT_THROW(OperacoesWebService::tokenUsuario("alice", tarefa.get()), Plugin::ExcecaoOperacaoCancelada);
    EXPECT_EQ(renovacoes(), antes);
    // Put a valid login back for the next tests.
    store->conf().alteraTokenUsuario("alice", AutenticacaoQOrCloud(novoLogin(*sim)));
}

// A host whose renewal was refused keeps the account's stored token in its cache; a login that
// another process stores afterwards is renewed before anyone is asked, and only once.
TEST_F(TokenPortalTest, ARefusedRenewalTriesTheLoginAnotherProcessStoredOnceBeforeAsking)
{
    OperacoesWebService::tokenUsuario("alice", nullptr);
    sim->request("POST", "/_sim/revoke-sessions", R"({"username":"alice"})");
    OperacoesWebService::invalidarTokenCache("alice"); // as a refused access token leaves it
    {
        GuiStandIn gui;
        gui.answer("recuperaPortal", GuiStandIn::Answer::code(6));
        EXPECT_THROW(OperacoesWebService::tokenUsuario("alice", nullptr), Plugin::ExcecaoOperacaoCancelada);
        EXPECT_EQ(dialogos(gui), std::vector<std::string>{"recuperaPortal"});
    }

    // Stored meanwhile and also refused: that one is renewed, not the one refused before, and the
    // user is asked once.
    store->conf().alteraTokenUsuario("alice", AutenticacaoQOrCloud("refresh-desconhecido"));
    {
        GuiStandIn gui;
        gui.answer("recuperaPortal", GuiStandIn::Answer::code(6));
        const std::size_t antes = renovacoes();
        EXPECT_THROW(OperacoesWebService::tokenUsuario("alice", nullptr), Plugin::ExcecaoOperacaoCancelada);
        EXPECT_EQ(renovacoes(), antes + 1);
        EXPECT_EQ(dialogos(gui), std::vector<std::string>{"recuperaPortal"});
    }

    // A valid login stored meanwhile: renewed at once, nobody is asked.
    store->conf().alteraTokenUsuario("alice", AutenticacaoQOrCloud(novoLogin(*sim)));
    GuiStandIn gui;
    const std::size_t antes = renovacoes();
    EXPECT_FALSE(OperacoesWebService::tokenUsuario("alice", nullptr).getAccessToken().empty());
    EXPECT_EQ(renovacoes(), antes + 1);
    EXPECT_TRUE(gui.requests().empty());

    // Stored while the portal answers a renewal it refuses: renewed at once, nobody is asked.
    sim->request("POST", "/_sim/revoke-sessions", R"({"username":"alice"})");
    OperacoesWebService::invalidarTokenCache("alice");
    sim->injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                         "action": "delay", "delayMs": 3000, "count": 1})");
    const std::size_t antesDaRecusa = renovacoes();
    auto renovacao = std::async(std::launch::async, [] {
        return OperacoesWebService::tokenUsuario("alice", nullptr).getAccessToken();
    });
    ASSERT_TRUE(pollUntil([] { return sim->faultsQueued() == 0; }));
    store->conf().alteraTokenUsuario("alice", AutenticacaoQOrCloud(novoLogin(*sim)));
    EXPECT_FALSE(renovacao.get().empty());
    EXPECT_EQ(renovacoes(), antesDaRecusa + 3); // the login, the refusal, the renewal
    EXPECT_TRUE(gui.requests().empty());
}

// The portal answers a renewal after the client's usual deadline (2 s here), having spent the
// stored refresh token by then: the answer is still read and stored, so the login survives.
// The other threads that need the account meanwhile wait for that one renewal and take its
// token, and a task given up while it waits stops waiting at once.
TEST_F(TokenPortalTest, ASlowRenewalIsStoredAndServesEveryoneWhoWaitedForIt)
{
    const unsigned prazoAntes = store->conf().getWSTimeout();
    store->conf().setWSTimeout(2);
    store->conf().getPortalWs(true);
    const std::size_t antes = renovacoes();
    sim->injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                         "action": "delay", "delayMs": 5000, "count": 1})");
    GuiStandIn gui;
    std::vector<std::future<std::string>> pedidos;
    for (int i = 0; i < 3; ++i)
        pedidos.push_back(std::async(std::launch::async, [] {
            return OperacoesWebService::tokenUsuario("alice", nullptr).getAccessToken();
        }));
    ASSERT_TRUE(pollUntil([] { return sim->faultsQueued() == 0; }));
    // A task given up while the renewal is at the portal ends at once, without a request of its own.
    Poco::AutoPtr<Cancelada> desistente(new Cancelada);
    const auto inicio = std::chrono::steady_clock::now();
    EXPECT_THROW(OperacoesWebService::tokenUsuario("alice", desistente.get()), Plugin::ExcecaoOperacaoCancelada);
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(2));

    std::vector<std::string> tokens;
    for (auto& p : pedidos)
        EXPECT_NO_THROW(tokens.push_back(p.get()));
    store->conf().setWSTimeout(prazoAntes);
    store->conf().getPortalWs(true);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_FALSE(tokens[0].empty());
    EXPECT_EQ(tokens[1], tokens[0]);
    EXPECT_EQ(tokens[2], tokens[0]);
    EXPECT_EQ(renovacoes(), antes + 1);
    EXPECT_TRUE(gui.requests().empty()) << gui.requests().front().word;
    // What the slow answer brought is the stored login: the next renewal goes with it.
    OperacoesWebService::invalidarTokenCache("alice");
    EXPECT_FALSE(OperacoesWebService::tokenUsuario("alice", nullptr).getAccessToken().empty());
    EXPECT_EQ(renovacoes(), antes + 2);
    EXPECT_TRUE(gui.requests().empty());
    EXPECT_TRUE(OperacoesWebService::aguardaRenovacoes(std::chrono::milliseconds(0)));
}

// The portal answers a renewal after every caller's deadline (1 s here): the first caller and
// the one that comes while the grant is still at the portal stop waiting at theirs, or take its
// answer when it comes in time; the answer, whenever it comes, is what the store and the cache
// hold, and serves the next call with no second grant and nobody asked.
TEST_F(TokenPortalTest, ARenewalAnsweredAfterItsCallersGaveUpIsKeptAndServesTheNextCall)
{
    const unsigned prazoAntes = store->conf().getWSTimeout();
    const auto esperaAntes = OperacoesWebService::esperaPelaRenovacao();
    store->conf().setWSTimeout(1);
    store->conf().getPortalWs(true);
    OperacoesWebService::defineEsperaPelaRenovacao(std::chrono::seconds(2));
    const std::string gasto = store->conf().tokenUsuario("alice").getRefreshToken();
    const std::size_t antes = renovacoes(), recusas = recusasDeToken(*sim);
    sim->injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                         "action": "delay", "delayMs": 3000, "count": 1})");
    GuiStandIn gui;
    EXPECT_EQ(desfecho([] { OperacoesWebService::tokenUsuario("alice", nullptr); }), "Qor::Portal::ExcecaoPortalDemorado");
    // Still at the portal: this call waits for that grant and sends none of its own.
    const std::string tarde = desfecho([] { OperacoesWebService::tokenUsuario("alice", nullptr); });
    EXPECT_TRUE(OperacoesWebService::aguardaRenovacoes(OperacoesWebService::limiteDaRenovacao()));
    OperacoesWebService::defineEsperaPelaRenovacao(esperaAntes);
    store->conf().setWSTimeout(prazoAntes);
    store->conf().getPortalWs(true);
    EXPECT_EQ(tarde, "ok");
    EXPECT_EQ(renovacoes(), antes + 1);

    const AutenticacaoQOrCloud guardado = store->conf().tokenUsuario("alice");
    EXPECT_NE(guardado.getRefreshToken(), gasto);
    EXPECT_EQ(OperacoesWebService::tokenUsuario("alice", nullptr).getRefreshToken(), guardado.getRefreshToken());
    EXPECT_EQ(renovacoes(), antes + 1);
    OperacoesWebService::invalidarTokenCache("alice");
    EXPECT_FALSE(OperacoesWebService::tokenUsuario("alice", nullptr).getAccessToken().empty());
    EXPECT_EQ(renovacoes(), antes + 2);
    EXPECT_EQ(recusasDeToken(*sim), recusas);
    EXPECT_TRUE(gui.requests().empty());
}

// The store cannot take the portal's new token (another connection holds its write lock past
// the busy wait): the process keeps the token, serves with it, and writes it once the store
// takes writes again; the spent refresh token is never presented.
TEST_F(TokenPortalTest, ARenewedTokenTheStoreRefusedServesTheProcessAndIsStoredLater)
{
    OperacoesWebService::tokenUsuario("alice", nullptr);
    // Its answer served first, and stored.
    ASSERT_TRUE(OperacoesWebService::aguardaRenovacoes(OperacoesWebService::limiteDaRenovacao()));
    Clock::fix(Clock::now() + 3600);
    const std::string gasto = store->conf().tokenUsuario("alice").getRefreshToken();
    const std::size_t recusas = recusasDeToken(*sim);
    GuiStandIn gui;
    std::string renovado;
    {
        Poco::Data::Session bloqueio("sqlite", TestStore::dbFile());
        bloqueio << "BEGIN IMMEDIATE", Poco::Data::Keywords::now;
        renovado = OperacoesWebService::tokenUsuario("alice", nullptr).getRefreshToken();
        EXPECT_EQ(store->conf().tokenUsuario("alice").getRefreshToken(), gasto);
        bloqueio << "ROLLBACK", Poco::Data::Keywords::now;
    }
    EXPECT_NE(renovado, gasto);
    // The renewal kept the account's turn and stores its answer once the store takes writes.
    EXPECT_TRUE(pollUntil([&] { return store->conf().tokenUsuario("alice").getRefreshToken() != gasto; }));
    // The cache dropped, as a refused access token drops it: the kept token is stored and renewed.
    OperacoesWebService::invalidarTokenCache("alice");
    EXPECT_FALSE(OperacoesWebService::tokenUsuario("alice", nullptr).getAccessToken().empty());
    EXPECT_NE(store->conf().tokenUsuario("alice").getRefreshToken(), gasto);
    EXPECT_EQ(recusasDeToken(*sim), recusas);
    EXPECT_TRUE(gui.requests().empty());
    Clock::fix(std::nullopt);
}

// Threads that need the account while the portal refuses its renewal: the user is asked once
// for all of them, and however the new-login prompt ends without a login (declined, cancelled,
// left open past the dialog limit, ended with every dialog of the process as a module's
// C_Finalize ends them), every one ends with it, with no second renewal nor prompt.
TEST_F(TokenPortalTest, ARefusedRenewalAsksTheUserOnceForEveryThreadThatMetIt)
{
    enum class Fim { Responde, Limite, Cancelamento };
    const struct {
        const char* nome;
        int codigo; // the prompt's answer, once the test lets it come
        Fim fim;
    } casos[] = {
        {"declined", 6, Fim::Responde},
        {"cancelled", 4, Fim::Responde},
        {"dialog limit", 0, Fim::Limite},
        {"dialogs cancelled", 0, Fim::Cancelamento},
    };
    const auto limiteAntes = Plugin::Gui::limiteDialogo();
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        OperacoesWebService::tokenUsuario("alice", nullptr);
        sim->request("POST", "/_sim/revoke-sessions", R"({"username":"alice"})");
        Clock::fix(Clock::now() + 3600);
        GuiStandIn gui;
        GuiStandIn::Answer resposta = GuiStandIn::Answer::code(caso.codigo);
        // Written by the test for the answer to come; never, for the prompts that are ended.
        resposta.waitFor = gui.dir() + "/responde";
        gui.answer("recuperaPortal", resposta);
        // Far beyond the moment the threads below take to meet the expired token; a prompt the
        // test means to end otherwise still ends, should another open.
        Plugin::Gui::defineLimiteDialogo(caso.fim == Fim::Limite ? std::chrono::seconds(8) : std::chrono::seconds(60));
        Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::OperacoesWebService::tokenUsuario"));
        const std::size_t antes = renovacoes();
        std::vector<std::future<std::string>> chamadas;
        for (int i = 0; i < 3; ++i)
            chamadas.push_back(std::async(std::launch::async, [] {
                return desfecho([] { OperacoesWebService::tokenUsuario("alice", nullptr); });
            }));
        gui.waitForRequests(1);
        // Every thread met the expired token before the prompt ends.
        ASSERT_TRUE(pollUntil([&] {
            std::size_t n = 0;
            for (const std::string& linha : log->lines())
                n += linha == "Token do portal para o usuário alice expirado. Renovando." ? 1 : 0;
            return n >= 3;
        }));
        if (caso.fim == Fim::Responde)
            writeFile(gui.dir() + "/responde", "");
        else if (caso.fim == Fim::Cancelamento)
            Plugin::Gui::cancelaDialogos();
        for (auto& c : chamadas)
            EXPECT_EQ(c.get(), "Qor::KMS::Plugin::ExcecaoOperacaoCancelada");
        Plugin::Gui::defineLimiteDialogo(limiteAntes);
        log->detach();
        EXPECT_EQ(dialogos(gui), std::vector<std::string>{"recuperaPortal"});
        EXPECT_EQ(renovacoes(), antes + 1);
        store->conf().alteraTokenUsuario("alice", AutenticacaoQOrCloud(novoLogin(*sim)));
        Clock::fix(std::nullopt);
    }
}

// A portal that never answers a renewal: the threads that waited for it end with the failure
// that ended it, all of them together, with no attempt of their own with the same refresh token.
TEST_F(TokenPortalTest, AFailedRenewalEndsEveryThreadThatWaitedForIt)
{
    OperacoesWebService::tokenUsuario("alice", nullptr);
    Clock::fix(Clock::now() + 3600);
    const auto esperaAntes = OperacoesWebService::esperaPelaRenovacao();
    const unsigned prazoAntes = store->conf().getWSTimeout();
    store->conf().setWSTimeout(1);
    store->conf().getPortalWs(true);
    OperacoesWebService::defineEsperaPelaRenovacao(std::chrono::seconds(2));
    // One fault for each request that could come, counted as they are taken; the connection is
    // dropped after the callers' deadline for a renewal.
    const std::string semResposta = R"({"path": "/auth/realms/cloud/protocol/openid-connect/token",
                                        "method": "POST", "action": "drop", "delayMs": 4000})";
    sim->injectFault(R"({"faults": [)" + semResposta + "," + semResposta + "," + semResposta + "]}");
    ASSERT_EQ(sim->faultsQueued(), 3u);
    GuiStandIn gui;
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::OperacoesWebService::tokenUsuario"));
    std::vector<std::future<std::string>> chamadas;
    for (int i = 0; i < 3; ++i)
        chamadas.push_back(std::async(std::launch::async, [] {
            return desfecho([] { OperacoesWebService::tokenUsuario("alice", nullptr); });
        }));
    std::vector<std::string> desfechos;
    for (auto& c : chamadas)
        desfechos.push_back(c.get());
    log->detach();
    std::size_t metidos = 0;
    for (const std::string& linha : log->lines())
        metidos += linha == "Token do portal para o usuário alice expirado. Renovando." ? 1 : 0;
    EXPECT_EQ(metidos, 3u);
    EXPECT_EQ(sim->faultsQueued(), 2u);
    EXPECT_NE(desfechos[0], "ok");
    EXPECT_EQ(desfechos, std::vector<std::string>(3, desfechos[0]));
    EXPECT_TRUE(gui.requests().empty());
    // The refresh token the portal never saw answered still is the login: a call that comes
    // while the grant is still at the portal sends its own once that one ends unanswered.
    sim->clearFaults();
    OperacoesWebService::defineEsperaPelaRenovacao(std::chrono::seconds(30));
    EXPECT_FALSE(OperacoesWebService::tokenUsuario("alice", nullptr).getAccessToken().empty());
    OperacoesWebService::defineEsperaPelaRenovacao(esperaAntes);
    store->conf().setWSTimeout(prazoAntes);
    store->conf().getPortalWs(true);
}

// Threads that renew the account again and again while its cached token is dropped, as a
// refused access token drops it: every renewal presents the refresh token stored last, none one
// another renewal already spent.
TEST_F(TokenPortalTest, ConcurrentRenewalsWithTheCacheDroppedNeverPresentASpentRefreshToken)
{
    GuiStandIn gui;
    const std::size_t recusasAntes = recusasDeToken(*sim), antes = renovacoes();
    std::vector<std::future<std::string>> chamadas;
    for (int i = 0; i < 8; ++i)
        chamadas.push_back(std::async(std::launch::async, [] {
            for (int vez = 0; vez < 60; ++vez) {
                OperacoesWebService::invalidarTokenCache("alice");
                const std::string r = desfecho([] { OperacoesWebService::tokenUsuario("alice", nullptr); });
                if (r != "ok")
                    return r;
            }
            return std::string("ok");
        }));
    for (auto& c : chamadas)
        EXPECT_EQ(c.get(), "ok");
    EXPECT_GT(renovacoes(), antes);
    EXPECT_EQ(recusasDeToken(*sim), recusasAntes);
    EXPECT_TRUE(gui.requests().empty());
}

// A thread waits for the renewal another caller runs, and that caller gives up (its task is
// cancelled) while the portal still holds the grant: the waiter goes on waiting on its own
// terms and takes the portal's answer, with no second grant.
TEST_F(TokenPortalTest, AWaiterOutlivesTheGiveUpOfTheCallerWhoseRenewalItWaitedFor)
{
    OperacoesWebService::tokenUsuario("alice", nullptr);
    Clock::fix(Clock::now() + 3600);
    GuiStandIn gui;
    const std::size_t antes = renovacoes(), recusas = recusasDeToken(*sim);
    sim->injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                         "action": "delay", "delayMs": 2500, "count": 1})");
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::OperacoesWebService::tokenUsuario"));
    Poco::AutoPtr<Tarefa> tarefa(new Tarefa);
    auto primeiro = std::async(std::launch::async, [&] {
        return desfecho([&] { OperacoesWebService::tokenUsuario("alice", tarefa.get()); });
    });
    ASSERT_TRUE(pollUntil([] { return sim->faultsQueued() == 0; }));
    auto espera = std::async(std::launch::async, [] {
        return desfecho([] { OperacoesWebService::tokenUsuario("alice", nullptr); });
    });
    ASSERT_TRUE(pollUntil([&] { return linhas(*log, "expirado. Renovando.") >= 2; }));
    tarefa->cancel();
    EXPECT_EQ(primeiro.get(), "Qor::KMS::Plugin::ExcecaoOperacaoCancelada");
    EXPECT_EQ(espera.get(), "ok");
    log->detach();
    EXPECT_EQ(renovacoes(), antes + 1);
    EXPECT_EQ(recusasDeToken(*sim), recusas);
    EXPECT_TRUE(gui.requests().empty());
    EXPECT_TRUE(OperacoesWebService::aguardaRenovacoes(OperacoesWebService::limiteDaRenovacao()));
    Clock::fix(std::nullopt);
}

// Two renewals in a row while the store refuses every write, in a process whose renewal's own
// process cannot start (a sandbox): each answer serves the process, the second grant presents
// the first answer, and once the store takes writes again the last answer is what it holds,
// never a refresh token the portal spent.
TEST_F(TokenPortalTest, TwoRenewalsInARowTheStoreRefusedLeaveTheLastAnswerStored)
{
    OperacoesWebService::tokenUsuario("alice", nullptr);
    // Its answer served first, and stored.
    ASSERT_TRUE(OperacoesWebService::aguardaRenovacoes(OperacoesWebService::limiteDaRenovacao()));
    Qor::Platform::ProcessRunner::replace(
        std::make_shared<ThrowingRunner>([] { throw Qor::Platform::PlatformError(EPERM, "sem exec"); }));
    const std::string gasto = store->conf().tokenUsuario("alice").getRefreshToken();
    const std::size_t recusas = recusasDeToken(*sim);
    GuiStandIn gui;
    std::string ultimo;
    {
        Poco::Data::Session bloqueio("sqlite", TestStore::dbFile());
        bloqueio << "BEGIN IMMEDIATE", Poco::Data::Keywords::now;
        for (int vez = 1; vez <= 2; ++vez) {
            SCOPED_TRACE(vez);
            Clock::fix(Clock::now() + 3600);
            Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::OperacoesWebService::tokenUsuario"));
            auto chamada = std::async(std::launch::async, [] {
                return desfecho([] { OperacoesWebService::tokenUsuario("alice", nullptr); });
            });
            // The portal answered and the store refused the answer: the process ends, and keeps it.
            ASSERT_TRUE(pollUntil([&] { return linhas(*log, "renovado e ainda não gravado") >= 1; }));
            OperacoesWebService::interrompeRenovacoes(true);
            chamada.get();
            EXPECT_TRUE(OperacoesWebService::aguardaRenovacoes(OperacoesWebService::limiteDaRenovacao()));
            OperacoesWebService::interrompeRenovacoes(false);
            log->detach();
            const std::string servido = OperacoesWebService::tokenUsuario("alice", nullptr).getRefreshToken();
            EXPECT_NE(servido, gasto);
            EXPECT_NE(servido, ultimo);
            ultimo = servido;
        }
        EXPECT_EQ(store->conf().tokenUsuario("alice").getRefreshToken(), gasto);
        bloqueio << "ROLLBACK", Poco::Data::Keywords::now;
    }
    OperacoesWebService::tokenUsuario("alice", nullptr);
    EXPECT_EQ(store->conf().tokenUsuario("alice").getRefreshToken(), ultimo);
    OperacoesWebService::invalidarTokenCache("alice");
    EXPECT_FALSE(OperacoesWebService::tokenUsuario("alice", nullptr).getAccessToken().empty());
    EXPECT_EQ(recusasDeToken(*sim), recusas);
    EXPECT_TRUE(gui.requests().empty());
    Qor::Platform::ProcessRunner::replace(nullptr);
    Clock::fix(std::nullopt);
}

// A child forked while a thread of its parent waits for the account's renewal at the portal has
// neither that thread nor its grant: its own call renews in turn with the parent's grant, or ends
// at its own deadline, and never waits for a renewal that runs only in the parent.
TEST_F(TokenPortalTest, AChildForkedWhileAParentThreadWaitsForARenewalWaitsForNothingOfTheParents)
{
    const unsigned prazoAntes = store->conf().getWSTimeout();
    const auto esperaAntes = OperacoesWebService::esperaPelaRenovacao();
    store->conf().setWSTimeout(2);
    store->conf().getPortalWs(true);
    OperacoesWebService::defineEsperaPelaRenovacao(std::chrono::seconds(2));
    sim->injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                         "action": "delay", "delayMs": 6000, "count": 1})");
    GuiStandIn gui;
    auto pai = std::async(std::launch::async, [] {
        return Qor::Test::desfecho([] { OperacoesWebService::tokenUsuario("alice", nullptr); });
    });
    ASSERT_TRUE(pollUntil([] { return sim->faultsQueued() == 0; }));
    const int filho = Qor::Test::startChildProcess([] {
        try {
            return OperacoesWebService::tokenUsuario("alice", nullptr).getAccessToken().empty() ? 3 : 0;
        } catch (const Qor::Portal::ExcecaoPortalDemorado&) {
            return 1;
        } catch (...) {
            return 2;
        }
    });
    // Bounded by the run's limit only, so that a child that waits without end fails instead of
    // hanging.
    const std::optional<int> saida = Qor::Test::waitForChildProcess(filho, timeLeft());
    pai.get();
    OperacoesWebService::defineEsperaPelaRenovacao(esperaAntes);
    store->conf().setWSTimeout(prazoAntes);
    store->conf().getPortalWs(true);
    ASSERT_TRUE(saida) << "the child still waited";
    EXPECT_TRUE(*saida == 0 || *saida == 1) << *saida;
    EXPECT_TRUE(OperacoesWebService::aguardaRenovacoes(OperacoesWebService::limiteDaRenovacao()));
}
