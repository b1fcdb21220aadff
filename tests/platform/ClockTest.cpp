#include <Qor/Platform/Clock.h>

#include <gtest/gtest.h>

#include <ctime>

using Qor::Platform::Clock;

TEST(ClockTest, FollowsTheRealClockUnlessFixed)
{
    const std::int64_t antes = std::time(nullptr);
    EXPECT_GE(Clock::now(), antes);
    EXPECT_LE(Clock::now(), std::time(nullptr));

    Clock::fix(86400);
    EXPECT_EQ(Clock::now(), 86400);
    Clock::fix(0);
    EXPECT_EQ(Clock::now(), 0);

    Clock::fix(std::nullopt);
    EXPECT_GE(Clock::now(), antes);
}
