/*
 * Checks which signing token `AssinadorToken` hands out for a key: one that is not about to
 * expire, chosen in a fixed order of preference and tied to the program it was made for. Tokens
 * reach it from the store or are added directly to the singleton, whose memory outlives a single
 * lookup. The tests therefore control the clock, and they start child processes where another
 * program name is needed.
 */
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/AssinadorToken.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/ProcessTable.h>

#include <LogCapture.h>
#include <SigningFixture.h>
#include <TestStore.h>

#include <gtest/gtest.h>

#include <cstdlib>

using Qor::KMS::AssinadorToken;
using Qor::Platform::Clock;
using namespace Qor::Test;
namespace API = Qor::KMS::API;

namespace {

using AssinadorTokenTest = SigningSuite;

// The value is derived from the uuid, so the uuid alone identifies a token in the checks. An empty
// `aplicacao` makes a token that is not tied to one program.
std::shared_ptr<API::Credenciais::TokenAssinatura> token(const std::string& uuid, const std::string& aplicacao)
{
    return std::make_shared<API::Credenciais::TokenAssinatura>("valor-" + uuid, uuid, aplicacao);
}

// Turns a missing token into "nenhum", so that a failed comparison prints a readable name and no
// null pointer is followed.
std::string uuidDe(const AssinadorToken::Token& t)
{
    return t ? t->getUuid() : std::string("nenhum");
}

// The process table of a host whose executable has another name.
class OutroPrograma : public Qor::Platform::ProcessTable {
public:
    explicit OutroPrograma(std::string nome) : nome_(std::move(nome)) {}
    std::vector<Qor::Platform::ProcessEntry> snapshot() const override
    {
        // The single entry carries the real pid of this process, so looking up the process itself
        // finds the invented name.
        return {{Qor::Platform::ProcessTable::currentPid(), 1, nome_}};
    }

private:
    std::string nome_;
};

} // namespace

TEST_F(AssinadorTokenTest, ATokenWithinTenSecondsOfItsExpiryIsNotHandedOut)
{
    const std::int64_t agora = Clock::now();
    // The clock stands still so that the margin can be tested to the second: 11 seconds left is
    // enough, 10 is already too few.
    Clock::fix(agora);
    const std::string programa = Qor::KMS::Util::getProcessName();
    store->conf().tokenAssinatura("k-pin", *token("t-11", programa), agora + 11, false);
    store->conf().tokenAssinatura("k-outra", *token("t-10", programa), agora + 10, false);

    EXPECT_EQ(uuidDe(AssinadorToken::getInstance().obtemToken("k-pin")), "t-11");
    EXPECT_EQ(uuidDe(AssinadorToken::getInstance().obtemToken("k-outra")), "nenhum");

    // One second later the cached one is within the margin too: dropped with a log line.
    Clock::fix(agora + 1);
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::AssinadorToken::tokenDoCacheNaoVencido"));
    EXPECT_EQ(uuidDe(AssinadorToken::getInstance().obtemToken("k-pin")), "nenhum");
    log->detach();
    // The capture starts after the first lookups, so the one line belongs to the cached token of
    // `k-pin`, which now has 10 seconds left.
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_EQ(log->lines().at(0).rfind("[KMS][TOKEN] Token do cache vencido ou a menos de 10s de vencer; descartado. chave=k-pin", 0), 0u);
}

// The tokens are stored from the least to the most preferred, with a lookup after each. A token
// found earlier must not hide a better one stored later.
TEST_F(AssinadorTokenTest, ThisProgramsTokenThenAnyApplicationsThenTheCompartments)
{
    const std::int64_t validade = Clock::now() + 300;
    AssinadorToken& cache = AssinadorToken::getInstance();
    store->conf().tokenAssinatura("c-pin", *token("t-compartimento", ""), validade);
    EXPECT_EQ(uuidDe(cache.obtemToken("k-pin", "c-pin")), "t-compartimento");
    store->conf().tokenAssinatura("k-pin", *token("t-global", ""), validade, true);
    EXPECT_EQ(uuidDe(cache.obtemToken("k-pin", "c-pin")), "t-global");
    store->conf().tokenAssinatura("k-pin", *token("t-app", Qor::KMS::Util::getProcessName()), validade, false);
    EXPECT_EQ(uuidDe(cache.obtemToken("k-pin", "c-pin")), "t-app");

    // Looked up without the compartment, so the token removed is one held for the key itself.
    // Removing them one by one uncovers the next in order: first the global token, then the
    // compartment's.
    cache.removeToken(cache.obtemToken("k-pin"));
    EXPECT_EQ(uuidDe(cache.obtemToken("k-pin", "c-pin")), "t-global");
    cache.removeToken(cache.obtemToken("k-pin"));
    EXPECT_EQ(uuidDe(cache.obtemToken("k-pin", "c-pin")), "t-compartimento");

    // Kept in memory only: no expiry, nothing stored.
    cache.adicionaToken("k-outra", token("t-memoria", ""), 0, false);
    EXPECT_EQ(uuidDe(cache.obtemToken("k-outra")), "t-memoria");
    // The store knows nothing of this token, so the lookup above was answered from memory, and an
    // expiry of 0 did not count as expired.
    EXPECT_FALSE(store->conf().tokenAssinatura("k-outra"));
}

// The other process of the next test: a host whose executable has the name given in
// KEYHUB_TEST_PROGRAMA looks up the key's pre-authorisation.
TEST(AssinadorTokenOutroPrograma, LooksUpTheKeysToken)
{
    // The test is also registered in a normal run, where the two variables are not set; building a
    // string from a missing one would be undefined.
    if (!isTestChild())
        GTEST_SKIP() << "run by AssinadorTokenTest.APinPreAuthorisationHoldsForTheProgramThatAskedOnly";
    Qor::Platform::ProcessTable::replace(std::make_shared<OutroPrograma>(std::getenv("KEYHUB_TEST_PROGRAMA")));
    const bool encontrado = AssinadorToken::getInstance().obtemToken("k-pin") != nullptr;
    Qor::Platform::ProcessTable::replace(nullptr);
    EXPECT_EQ(encontrado, std::string(std::getenv("KEYHUB_TEST_ESPERADO")) == "1");
}

TEST_F(AssinadorTokenTest, APinPreAuthorisationHoldsForTheProgramThatAskedOnly)
{
    auto compartimento = store->compartment("c-pin");
    const API::TermoDePreAutorizacao termo("Microsoft Word", "d", 10, 300, contextoSha256("k-pin", ""));
    // The term names another application than the running process. The children below show that
    // the process name is what ties the token to a program.
    const auto t = AssinadorToken::getInstance().adicionaToken(*compartimento, API::Credenciais::PIN(PIN), termo);
    ASSERT_TRUE(t);

    const std::string programa = Qor::KMS::Util::getProcessName();
    // A child starts with an empty singleton, so it can find the token only through what was
    // stored. The result 0 means that the child's own expectation held.
    EXPECT_EQ(runTestInChild("AssinadorTokenOutroPrograma.LooksUpTheKeysToken",
                             {{"KEYHUB_TEST_PROGRAMA", programa}, {"KEYHUB_TEST_ESPERADO", "1"}}),
              0);
    // Here the child passes by finding nothing: "0" is not "1", so it expects `encontrado` to be
    // false.
    EXPECT_EQ(runTestInChild("AssinadorTokenOutroPrograma.LooksUpTheKeysToken",
                             {{"KEYHUB_TEST_PROGRAMA", "chrome.exe"}, {"KEYHUB_TEST_ESPERADO", "0"}}),
              0);
}
