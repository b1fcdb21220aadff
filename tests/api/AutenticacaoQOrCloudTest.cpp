/*
 * Checks the token holder: when it counts as expired, what a refresh-only object holds, and what
 * move assignment carries over. The first test runs against the real clock and so compares with
 * bounds; the last one fixes the clock to find the exact second of the change.
 */
#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/Platform/Clock.h>

#include <gtest/gtest.h>

#include <ctime>

using Qor::KMS::API::AutenticacaoQOrCloud;

TEST(AutenticacaoQOrCloudTest, ExpiryKeepsAFifteenSecondMargin)
{
    const std::int64_t antes = std::time(nullptr);
    const AutenticacaoQOrCloud longa("access", "refresh", 3600);
    EXPECT_FALSE(longa.expirado());
    // The clock may tick during the test, so the expiry is held between a reading taken before
    // construction and one taken after it.
    EXPECT_GE(longa.getExpiracao(), antes + 3600);
    EXPECT_LE(longa.getExpiracao(), std::time(nullptr) + 3600);

    // Ten seconds of life is less than the margin, so such a token is expired from the start.
    EXPECT_TRUE(AutenticacaoQOrCloud("access", "refresh", 10).expirado());
    EXPECT_TRUE(AutenticacaoQOrCloud("access", "refresh", -100).expirado());

    const AutenticacaoQOrCloud soRefresh("refresh");
    EXPECT_TRUE(soRefresh.expirado());
    EXPECT_EQ(soRefresh.getAccessToken(), "");
    EXPECT_EQ(soRefresh.getExpiracao(), 0);
}

TEST(AutenticacaoQOrCloudTest, MoveAssignmentTakesTheTokens)
{
    AutenticacaoQOrCloud alvo("velho");
    AutenticacaoQOrCloud fonte("novo-access", "novo-refresh", 3600);
    const std::int64_t expiracao = fonte.getExpiracao();
    alvo = std::move(fonte);
    EXPECT_EQ(alvo.getAccessToken(), "novo-access");
    EXPECT_EQ(alvo.getRefreshToken(), "novo-refresh");
    EXPECT_EQ(alvo.getExpiracao(), expiracao);
    // The second name makes this a self-move that the compiler does not warn about; the tokens
    // must survive it.
    AutenticacaoQOrCloud& mesmo = alvo;
    alvo = std::move(mesmo);
    EXPECT_EQ(alvo.getRefreshToken(), "novo-refresh");
}

TEST(AutenticacaoQOrCloudTest, ExpiryBoundaryOnAFixedClock)
{
    const std::int64_t t0 = 1'800'000'000;
    // Fixed before the token is built, so that its expiry is exactly t0 + 3600.
    Qor::Platform::Clock::fix(t0);
    const AutenticacaoQOrCloud token("access", "refresh", 3600);
    EXPECT_EQ(token.getExpiracao(), t0 + 3600);
    const struct {
        std::int64_t agora;
        bool expirado;
    } casos[] = {{t0, false}, {t0 + 3585, false}, {t0 + 3586, true}, {t0 + 3600, true}};
    // At t0 + 3585 exactly 15 seconds remain and the token still holds; at t0 + 3586 only 14
    // remain and it is expired.
    for (const auto& caso : casos) {
        Qor::Platform::Clock::fix(caso.agora);
        EXPECT_EQ(token.expirado(), caso.expirado) << "now = t0 + " << caso.agora - t0;
    }
    // The fixed time would otherwise carry over to later tests in the process. The checks above
    // are EXPECT, so a failed one still gets here.
    Qor::Platform::Clock::fix(std::nullopt);
}
