/*
 * Checks a clock whose static functions read the system time until a value is fixed, in seconds
 * since 1970 or in 100-nanosecond units since 1601. Both readings come from the same fixed value,
 * and std::nullopt passed to either setter hands the clock back to the system. Each test ends by
 * doing that, since the fixed value is shared by the whole process.
 */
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

TEST(ClockTest, FileTimeCountsHundredNanosecondsSince1601)
{
    Clock::fix(0);
    EXPECT_EQ(Clock::nowFileTime(), 116444736000000000LL);
    Clock::fix(1);
    EXPECT_EQ(Clock::nowFileTime(), 116444736010000000LL);

    Clock::fix(std::nullopt);
    const std::int64_t antes = (static_cast<std::int64_t>(std::time(nullptr)) * 10000000) + 116444736000000000LL;
    const std::int64_t agora = Clock::nowFileTime();
    EXPECT_GE(agora, antes);
    EXPECT_LT(agora, antes + 20000000); // within two seconds
}

TEST(ClockTest, AFileTimeFixesNowToItsInterval)
{
    // One unit before 1970 must give -1: a division that truncates toward zero would give 0.
    const struct {
        std::int64_t fileTime, seconds;
    } casos[] = {
        {116444736000000000LL, 0},
        {116444736012345678LL, 1},          // the second it lies in
        {116444735999999999LL, -1},         // before 1970, rounded down
        {116444736000000000LL - 10000000, -1},
    };
    for (const auto& c : casos) {
        Clock::fixFileTime(c.fileTime);
        EXPECT_EQ(Clock::nowFileTime(), c.fileTime);
        EXPECT_EQ(Clock::now(), c.seconds) << c.fileTime;
    }
    Clock::fix(-86400);
    EXPECT_EQ(Clock::now(), -86400);
    Clock::fixFileTime(std::nullopt);
    EXPECT_GT(Clock::now(), 1700000000);
}
