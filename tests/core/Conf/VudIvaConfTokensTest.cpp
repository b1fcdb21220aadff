/*
 * Exercises how the key store keeps signature tokens for keys and compartments: which token a read
 * picks, when expiry hides it, who may use it, and how rows are listed, removed and purged. The
 * tests run against a store whose clock is fixed, so expiries are written as offsets from one
 * instant and the clock is moved by hand. Most write through the store and then check its readers
 * or the token_assinatura table directly. The last three look at repeated reads, where answers
 * kept from earlier reads must give way to new commits, to the next operation or to a clock set
 * back. Child processes stand in for other programs sharing the same database.
 */
#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Clock.h>

#include "ChildProcess.h"
#include "LogCapture.h"
#include "TestRecords.h"

#include <Poco/Data/Session.h>
#include <Poco/String.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <map>

namespace API = Qor::KMS::API;
using API::Credenciais::TokenAssinatura;
using Qor::Platform::Clock;
using Qor::Test::StoreRecordsTest;
using Qor::Test::TestRecords;

namespace {

constexpr std::int64_t T = 1900000000; // the fixed "now" of these tests

// SetUp runs before every test, so a test that moves the clock leaves the next one starting again
// at T.
class TokensTest : public StoreRecordsTest {
protected:
    void SetUp() override
    {
        StoreRecordsTest::SetUp();
        Clock::fix(T);
    }
};

TEST_F(TokensTest, ValidityCountsOnlyMoreThanTenSecondsAhead)
{
    // Expiry to store, and whether the not-expired readers should return the token when the clock
    // stands at T.
    struct Caso {
        std::int64_t validade;
        bool valido;
    };
    // The margin is strict: with ten seconds left the token already counts as expired, with eleven
    // it is still usable.
    const Caso casos[] = {{T + 10, false}, {T + 11, true}, {T + 3600, true}};
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.validade - T);
        // The overload with the trailing flag writes a key's token, the one without it a
        // compartment's. Both uuids stay the same through the loop, so each round replaces the two
        // rows of the round before and needs no clean-up.
        store().tokenAssinatura("k-1", TokenAssinatura("valor", "t-chave", "app.exe"), caso.validade, false);
        store().tokenAssinatura("c-1", TokenAssinatura("valor-c", "t-comp", ""), caso.validade);
        const auto chave = store().tokenAssinaturaNaoVencido("k-1", "app.exe");
        const auto compartimento = store().tokenAssinaturaCompartimentoNaoVencido("c-1");
        EXPECT_EQ(chave.token != nullptr, caso.valido);
        EXPECT_EQ(compartimento.token != nullptr, caso.valido);
        // A miss gives a null token and an expiry of 0, not the expiry of the row that was passed
        // over.
        EXPECT_EQ(chave.validade, caso.valido ? caso.validade : 0);
        if (caso.valido) {
            EXPECT_EQ(chave.token->getValor(), "valor");
            EXPECT_EQ(chave.token->getUuid(), "t-chave");
            EXPECT_EQ(compartimento.token->getValor(), "valor-c");
        }
        // The readers that ignore expiry find it either way.
        EXPECT_NE(store().tokenAssinatura("k-1", "app.exe"), nullptr);
        EXPECT_EQ(store().validadeToken("k-1", "app.exe"), caso.validade);
        EXPECT_EQ(store().validadeTokenCompartimento("c-1"), caso.validade);
    }

    // The moving clock decides as well: eleven seconds ahead, then one second later.
    store().tokenAssinatura("k-1", TokenAssinatura("valor", "t-chave", "app.exe"), T + 11, false);
    // At T this token has eleven seconds left and is returned. One second later only ten are left
    // and the same row is refused, with nothing written in between.
    EXPECT_NE(store().tokenAssinaturaNaoVencido("k-1", "app.exe").token, nullptr);
    Clock::fix(T + 1);
    EXPECT_EQ(store().tokenAssinaturaNaoVencido("k-1", "app.exe").token, nullptr);
}

TEST_F(TokensTest, AnExpiryNotInTheFutureIsRefused)
{
    // An expiry equal to the clock is refused just like a past one, in the key writer and in the
    // compartment writer.
    EXPECT_THROW(store().tokenAssinatura("k-1", TokenAssinatura("v", "t-1", ""), T, true), Qor::ExcecaoSistema);
    EXPECT_THROW(store().tokenAssinatura("c-1", TokenAssinatura("v", "t-2", ""), T - 5), Qor::ExcecaoSistema);
    // A refused write must leave no row behind, since the expiry-blind readers would find it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM token_assinatura"), 0);
    // The writer's limit is looser than the reader's: T + 1 is stored, although the not-expired
    // read would already pass it over for having fewer than eleven seconds left.
    store().tokenAssinatura("k-1", TokenAssinatura("v", "t-1", ""), T + 1, true);
    EXPECT_EQ(count("SELECT COUNT(*) FROM token_assinatura"), 1);
}

TEST_F(TokensTest, ScopeOfAKeyTokenAndReplacementByUuid)
{
    Poco::AutoPtr<Qor::Test::LogCapture> log(new Qor::Test::LogCapture("Qor::KMS::Conf::VudIvaConf::tokenAssinatura"));
    store().tokenAssinatura("k-1", TokenAssinatura("v1", "t-1", "app.exe"), T + 600, true);
    store().tokenAssinatura("k-1", TokenAssinatura("v2", "t-2", "app.exe"), T + 600, false);
    store().tokenAssinatura("c-1", TokenAssinatura("v3", "t-3", "app.exe"), T + 600);
    log->detach();

    // With the flag true the application carried by the token is dropped and an empty one stored,
    // which means any application. A compartment's token, t-3, loses it as well; only t-2, written
    // with false, keeps app.exe.
    EXPECT_EQ(text("SELECT aplicacao FROM token_assinatura WHERE uuid='t-1'"), "");
    EXPECT_EQ(text("SELECT aplicacao FROM token_assinatura WHERE uuid='t-2'"), "app.exe");
    EXPECT_EQ(text("SELECT aplicacao FROM token_assinatura WHERE uuid='t-3'"), "");
    const auto linhas = log->lines();
    // Must stop the test on failure, because the lines are indexed next. Each of the three writes
    // logs exactly one line, in call order.
    ASSERT_EQ(linhas.size(), 3u);
    EXPECT_NE(linhas[0].find("scope=qualquer_aplicacao"), std::string::npos) << linhas[0];
    EXPECT_NE(linhas[1].find("scope=aplicacao_especifica='app.exe'"), std::string::npos) << linhas[1];
    // T is 2030-03-17 17:46:40 UTC, so T + 600 falls ten minutes later, at 17:56:40.
    EXPECT_NE(linhas[1].find("expira='2030-03-17 17:56:40 UTC'"), std::string::npos) << linhas[1];
    for (const auto& linha : linhas)
        EXPECT_EQ(linha.find("v1"), std::string::npos) << "a token value in the log: " << linha;

    // The same uuid again replaces the whole row, even its owner.
    store().tokenAssinatura("c-9", TokenAssinatura("v4", "t-2", ""), T + 900);
    // Still three rows, because t-2 moved from k-1 to c-9 instead of being added. k-1 therefore
    // has nothing left for app.exe but keeps t-1, which is stored with the empty application.
    EXPECT_EQ(count("SELECT COUNT(*) FROM token_assinatura"), 3);
    EXPECT_FALSE(store().existeTokenAssinatura("k-1", "app.exe"));
    EXPECT_TRUE(store().existeTokenAssinatura("k-1", ""));
    EXPECT_EQ(store().tokenAssinaturaCompartimento("c-9")->getValor(), "v4");
}

// Nothing keeps one row per key and application (or per compartment): the reads that expect
// one row take the latest-expiring one instead of failing.
TEST_F(TokensTest, SeveralRowsForOneKeyOrCompartmentStillRead)
{
    // The later expiry is written second for the key and first for the compartment, so a reader
    // that went by insertion order would fail one of the two halves.
    store().tokenAssinatura("k-1", TokenAssinatura("antigo", "t-1", "app.exe"), T + 100, false);
    store().tokenAssinatura("k-1", TokenAssinatura("novo", "t-2", "app.exe"), T + 900, false);
    store().tokenAssinatura("c-1", TokenAssinatura("antigo-c", "t-3", ""), T + 900);
    store().tokenAssinatura("c-1", TokenAssinatura("novo-c", "t-4", ""), T + 100);

    EXPECT_EQ(store().tokenAssinatura("k-1", "app.exe")->getValor(), "novo");
    EXPECT_EQ(store().validadeToken("k-1", "app.exe"), T + 900);
    EXPECT_EQ(store().tokenAssinaturaNaoVencido("k-1", "app.exe").token->getUuid(), "t-2");
    EXPECT_EQ(store().tokenAssinaturaCompartimento("c-1")->getValor(), "antigo-c");
    EXPECT_EQ(store().validadeTokenCompartimento("c-1"), T + 900);
    EXPECT_EQ(store().tokenAssinaturaCompartimentoNaoVencido("c-1").token->getUuid(), "t-3");
    // An application without a row gives 0 rather than an exception or another application's
    // expiry.
    EXPECT_EQ(store().validadeToken("k-1", "outra.exe"), 0);
}

TEST_F(TokensTest, TheKeysTokenForThisProcessPrefersItsOwnApplication)
{
    const std::string processo = Qor::KMS::Util::getProcessName();
    // An empty process name would equal the any-application scope, and the cases below could no
    // longer tell the two apart.
    ASSERT_FALSE(processo.empty());
    struct Caso {
        const char* nome;
        std::vector<std::pair<std::string, std::string>> linhas; // (uuid, application)
        const char* esperado;                                     // token uuid, or "" for none
    };
    // The first case shows that an exact match beats a later expiry: t-b expires at T + 102 and
    // t-c at T + 103, yet t-b wins. The third relies on the process name holding a lower-case
    // letter, as otherwise its upper-case form would match.
    const Caso casos[] = {
        {"own application first", {{"t-a", ""}, {"t-b", processo}, {"t-c", ""}}, "t-b"},
        {"else the last any-application row", {{"t-a", ""}, {"t-b", "outro.exe"}, {"t-c", ""}}, "t-c"},
        {"letter case counts", {{"t-a", "OUTRO"}, {"t-b", Poco::toUpper(processo)}}, ""},
        {"none", {}, ""},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Without this the any-application row t-c of the second case would survive and be found
        // in the last two, which expect no token.
        execute("DELETE FROM token_assinatura");
        // Raised before each write, so the rows of a case expire at T + 101, T + 102 and so on.
        // The last row listed is thus also the one that expires last.
        std::int64_t validade = T + 100;
        for (const auto& [uuid, aplicacao] : caso.linhas)
            store().tokenAssinatura("k-1", TokenAssinatura("valor-" + uuid, uuid, aplicacao), ++validade,
                                    aplicacao.empty());
        // No application is passed here, so the store has to work out the calling process's name
        // itself.
        auto token = store().tokenAssinatura("k-1");
        if (*caso.esperado) {
            ASSERT_NE(token, nullptr);
            EXPECT_EQ(token->getUuid(), caso.esperado);
            EXPECT_EQ(token->getValor(), "valor-" + std::string(caso.esperado));
        } else {
            EXPECT_EQ(token, nullptr);
        }
    }
}

TEST_F(TokensTest, ListingsAndTheEnabledKeysFilter)
{
    // Three situations for the filter: an enabled key, a disabled key, and a token whose key,
    // k-sem-linha, was never stored.
    store().setChave(*TestRecords::key("k-on", "ativa", false), "c-1");
    auto inativa = TestRecords::key("k-off", "inativa", false);
    inativa->setHabilitado(false);
    store().setChave(*inativa, "c-1");
    store().tokenAssinatura("k-on", TokenAssinatura("v-on", "t-on", "app.exe"), T + 100, false);
    store().tokenAssinatura("k-off", TokenAssinatura("v-off", "t-off", ""), T + 100, true);
    store().tokenAssinatura("k-sem-linha", TokenAssinatura("v-x", "t-x", ""), T + 100, true);
    store().tokenAssinatura("c-1", TokenAssinatura("v-c", "t-c", ""), T + 100);
    Clock::fix(T + 200); // listings include expired tokens

    // Keyed by token uuid, so the comparisons do not depend on the order in which the store lists
    // the rows.
    std::map<std::string, std::string> todas, ativas, compartimentos;
    for (const auto& [chave, token] : store().tokensAssinatura(false))
        todas[token.token->getUuid()] = chave + "|" + token.token->getValor() + "|" + token.token->getAplicacao();
    for (const auto& [chave, token] : store().tokensAssinatura(true))
        ativas[token.token->getUuid()] = chave;
    for (const auto& [compartimento, token] : store().tokensAssinaturaCompartimento()) {
        compartimentos[token.token->getUuid()] = compartimento;
        EXPECT_EQ(token.validade, T + 100);
    }
    // The unfiltered listing keeps the token of a key that has no record, and leaves the
    // compartment's token t-c out.
    EXPECT_EQ(todas, (std::map<std::string, std::string>{
                         {"t-on", "k-on|v-on|app.exe"}, {"t-off", "k-off|v-off|"}, {"t-x", "k-sem-linha|v-x|"}}));
    // The filter needs a key record that is enabled: t-off fails because its key is disabled, t-x
    // because it has none.
    EXPECT_EQ(ativas, (std::map<std::string, std::string>{{"t-on", "k-on"}}));
    EXPECT_EQ(compartimentos, (std::map<std::string, std::string>{{"t-c", "c-1"}}));
}

TEST_F(TokensTest, RemoversTakeWhatTheyName)
{
    // Rebuilds the same three rows before each case, since every remover but the last changes the
    // table.
    auto povoa = [&] {
        execute("DELETE FROM token_assinatura");
        store().tokenAssinatura("k-1", TokenAssinatura("v", "t-a", "a.exe"), T + 100, false);
        store().tokenAssinatura("k-1", TokenAssinatura("v", "t-b", ""), T + 100, true);
        store().tokenAssinatura("c-1", TokenAssinatura("v", "t-c", ""), T + 100);
    };
    struct Caso {
        const char* nome;
        std::function<void()> remove;
        const char* restantes;
    };
    // Naming the application removes just that row and spares the key's any-application token,
    // while naming the key alone takes both. An unknown uuid changes nothing and does not throw.
    const Caso casos[] = {
        {"key and application", [&] { store().removeTokenAssinatura("k-1", "a.exe"); }, "t-b,t-c"},
        {"key", [&] { store().removeTokenAssinatura("k-1"); }, "t-c"},
        {"compartment", [&] { store().removeTokenAssinaturaCompartimento("c-1"); }, "t-a,t-b"},
        {"uuid", [&] { store().removeTokenAssinaturaPorUuid("t-b"); }, "t-a,t-c"},
        {"nothing there", [&] { store().removeTokenAssinaturaPorUuid("t-z"); }, "t-a,t-b,t-c"},
    };
    for (const Caso& caso : casos) {
        povoa();
        caso.remove();
        // The inner ORDER BY gives group_concat its rows in uuid order, so the result can be
        // compared with a fixed string.
        EXPECT_EQ(text("SELECT group_concat(uuid) FROM (SELECT uuid FROM token_assinatura ORDER BY uuid)"),
                  caso.restantes)
            << caso.nome;
    }
}

// The store's start-up removes what has expired: before now goes, now itself stays.
TEST_F(TokensTest, ExpiredTokensArePurgedAtStartUp)
{
    // All three expiries lie ahead of T, because the writer refuses anything else. They become
    // past, present and future only when the child sets its clock to T + 2.
    store().tokenAssinatura("k-1", TokenAssinatura("v", "t-passado", ""), T + 1, true);
    store().tokenAssinatura("k-1", TokenAssinatura("v", "t-agora", "x"), T + 2, false);
    store().tokenAssinatura("c-1", TokenAssinatura("v", "t-futuro", ""), T + 3);

    // The clock change stays in the child, while the purge done by the constructor reaches the
    // shared database and is checked from here.
    const int codigo = Qor::Test::runInChildProcess([] {
        Clock::fix(T + 2);
        Qor::KMS::Conf::VudIvaConf novaInstancia; // a process's start-up
        return 0;
    });
    ASSERT_EQ(codigo, 0);

    EXPECT_EQ(text("SELECT group_concat(uuid) FROM (SELECT uuid FROM token_assinatura ORDER BY uuid)"),
              "t-agora,t-futuro");
}

// Reads that a signature repeats come from what the thread read before only while nobody wrote:
// every commit, of this connection, of another thread's or of another process, is seen at once;
// also once the database was switched to write-ahead logging, which leaves the header's change
// counter alone.
TEST_F(TokensTest, RepeatedReadsSeeEveryCommit)
{
    // Without an owner for c-1, and k-1 tied to that compartment, the two user-name reads would
    // have nothing to find.
    execute("INSERT INTO compartimento (uuid, tipo, usuario_id) VALUES ('c-1', 'PIN', 'ana')");
    execute("INSERT INTO chave_usuario (uuid, compartimento_uuid) VALUES ('k-1', 'c-1')");
    struct Escritor {
        const char* nome;
        // Receives the writes as a function and decides where they run: on this thread, on
        // another, or in a child with a store instance of its own.
        std::function<void(const std::function<void(Qor::KMS::Conf::VudIvaConf&)>&)> escreve;
    };
    const Escritor escritores[] = {
        {"this connection", [&](const auto& f) { f(store()); }},
        {"another thread", [&](const auto& f) { std::thread([&] { f(store()); }).join(); }},
        {"another process",
         [&](const auto& f) {
             ASSERT_EQ(Qor::Test::runInChildProcess([&] {
                           Qor::KMS::Conf::VudIvaConf outra;
                           f(outra);
                           return 0;
                       }),
                       0);
         }},
    };
    int rodada = 0;
    for (const char* modo : {"delete", "wal"}) {
        std::string modoAtual;
        *store().getDbSession() << std::string("PRAGMA journal_mode=") + modo,
            Poco::Data::Keywords::into(modoAtual), Poco::Data::Keywords::now;
        ASSERT_EQ(modoAtual, modo);
        for (const Escritor& escritor : escritores) {
            SCOPED_TRACE(std::string(modo) + ", " + escritor.nome);
            // The counter runs from 1 to 6 over both modes and is never reset, so no round can
            // pass on a value left by an earlier one. In the third round the names are v3,
            // conta-v3 and app-v3.exe.
            const std::string valor = "v" + std::to_string(++rodada);
            const std::string conta = "conta-" + valor;
            const std::string aplicacao = "app-" + valor + ".exe";
            // The second pass repeats the reads, so that answers kept from the first, the missing
            // token among them, are in place when the write arrives.
            for (int i = 0; i < 2; ++i) {
                EXPECT_NE(store().getConfigStr("descricaoAssinatura.arquivo"), valor);
                EXPECT_NE(store().userNameDoCompartimento(TestRecords::compartment("c-1")), conta);
                EXPECT_NE(store().userNameDonoChave("k-1"), conta);
                EXPECT_NE(store().restricaoDeUsoChave("k-1").produto, conta);
                EXPECT_EQ(store().tokenAssinaturaNaoVencido("k-1", aplicacao).token, nullptr);
            }
            // Three changes go through the store's own methods and one is plain SQL on its
            // session, so noticing a change cannot depend on the write having passed through a
            // particular method.
            escritor.escreve([&](Qor::KMS::Conf::VudIvaConf& conf) {
                conf.setConfigStr("descricaoAssinatura.arquivo", valor);
                conf.setRestricaoDeUsoChave("k-1", true, conta);
                conf.tokenAssinatura("k-1", TokenAssinatura("v", "t" + valor, aplicacao), T + 600, false);
                *conf.getDbSession() << "UPDATE compartimento SET usuario_id='" + conta + "'",
                    Poco::Data::Keywords::now;
            });
            EXPECT_EQ(store().getConfigStr("descricaoAssinatura.arquivo"), valor);
            EXPECT_EQ(store().userNameDoCompartimento(TestRecords::compartment("c-1")), conta);
            EXPECT_EQ(store().userNameDonoChave("k-1"), conta);
            EXPECT_EQ(store().restricaoDeUsoChave("k-1").produto, conta);
            const auto token = store().tokenAssinaturaNaoVencido("k-1", aplicacao).token;
            ASSERT_NE(token, nullptr);
            EXPECT_EQ(token->getUuid(), "t" + valor);
        }
    }
}

// Within one operation the store looks for other processes' commits once, at its first read; its
// own writes are seen at once, and another process's commit by the next operation.
TEST_F(TokensTest, AnOperationChecksTheStoreOnce)
{
    std::string modo;
    *store().getDbSession() << "PRAGMA journal_mode=delete", Poco::Data::Keywords::into(modo),
        Poco::Data::Keywords::now;
    // An ASSERT returns from the function it stands in, so a failure here ends this lambda and
    // marks the test failed, but the test body goes on.
    const auto escreveEmOutroProcesso = [](const std::string& valor) {
        ASSERT_EQ(Qor::Test::runInChildProcess([&] {
                      Qor::KMS::Conf::VudIvaConf outra;
                      outra.setConfigStr("descricaoAssinatura.arquivo", valor);
                      return 0;
                  }),
                  0);
    };
    const auto lido = [&] { return store().getConfigStr("descricaoAssinatura.arquivo"); };
    {
        // The operation lasts as long as this object, so the closing brace ends it.
        const Qor::KMS::Conf::VudIvaConf::UmaOperacao operacao;
        // This first read uses up the operation's one look for foreign commits, which is why
        // outro-1 stays hidden just below.
        const std::string antes = lido();
        escreveEmOutroProcesso("outro-1");
        EXPECT_EQ(lido(), antes);
        store().setConfigStr("teste.propria", "sim");
        EXPECT_EQ(store().getConfigStr("teste.propria"), "sim");
        // The store's own write made it read afresh, and that brings in outro-1 along with it.
        // outro-2, committed after that, stays hidden until the operation ends.
        EXPECT_EQ(lido(), "outro-1");
        escreveEmOutroProcesso("outro-2");
        EXPECT_EQ(lido(), "outro-1");
    }
    const Qor::KMS::Conf::VudIvaConf::UmaOperacao seguinte;
    EXPECT_EQ(lido(), "outro-2");
}

// A search for an application's token that found nothing is not trusted once the clock went back.
TEST_F(TokensTest, ATokenMissedBeforeTheClockWentBackIsFound)
{
    store().tokenAssinatura("k-1", TokenAssinatura("v", "t-1", "app.exe"), T + 100, false);
    Clock::fix(T + 200);
    // Expired a hundred seconds ago at this clock. The second, identical read lets the store
    // answer from the remembered miss.
    EXPECT_EQ(store().tokenAssinaturaNaoVencido("k-1", "app.exe").token, nullptr);
    EXPECT_EQ(store().tokenAssinaturaNaoVencido("k-1", "app.exe").token, nullptr);
    Clock::fix(T);
    // Back at T the same row has a hundred seconds left. No commit happened in between, so only
    // the clock can tell the store to drop the remembered miss.
    EXPECT_NE(store().tokenAssinaturaNaoVencido("k-1", "app.exe").token, nullptr);
}

} // namespace
