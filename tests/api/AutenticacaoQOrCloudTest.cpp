#include <Qor/KMS/API/AutenticacaoQOrCloud.h>

#include <gtest/gtest.h>

#include <ctime>

using Qor::KMS::API::AutenticacaoQOrCloud;

TEST(AutenticacaoQOrCloudTest, ExpiryKeepsAFifteenSecondMargin)
{
    const std::int64_t antes = std::time(nullptr);
    const AutenticacaoQOrCloud longa("access", "refresh", 3600);
    EXPECT_FALSE(longa.expirado());
    EXPECT_GE(longa.getExpiracao(), antes + 3600);
    EXPECT_LE(longa.getExpiracao(), std::time(nullptr) + 3600);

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
    AutenticacaoQOrCloud& mesmo = alvo;
    alvo = std::move(mesmo);
    EXPECT_EQ(alvo.getRefreshToken(), "novo-refresh");
}
