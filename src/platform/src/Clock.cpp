#include <Qor/Platform/Clock.h>

#include <Qor/Platform/ForkHandlers.h>

#include <atomic>
#include <ctime>
#include <limits>

namespace Qor::Platform {

namespace {
// 1601-01-01 to 1970-01-01, in 100-nanosecond intervals.
constexpr std::int64_t DE_1601_A_1970 = 116444736000000000LL;
constexpr std::int64_t POR_SEGUNDO = 10000000;
// A fixed "now" as a file time, or the smallest value for the real clock (no one fixes the
// clock that far back).
constexpr std::int64_t REAL = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> fixed{REAL};
} // namespace

std::int64_t Clock::now()
{
    const std::int64_t f = fixed.load(std::memory_order_relaxed);
    if (f == REAL)
        return static_cast<std::int64_t>(std::time(nullptr));
    // Whole seconds, rounded down also before 1970.
    const std::int64_t desde1970 = f - DE_1601_A_1970;
    return desde1970 / POR_SEGUNDO - (desde1970 % POR_SEGUNDO < 0 ? 1 : 0);
}

std::int64_t Clock::nowFileTime()
{
    const std::int64_t f = fixed.load(std::memory_order_relaxed);
    if (f != REAL)
        return f;
    struct timespec agora;
    ::clock_gettime(CLOCK_REALTIME, &agora);
    return DE_1601_A_1970 + static_cast<std::int64_t>(agora.tv_sec) * POR_SEGUNDO + agora.tv_nsec / 100;
}

void Clock::fix(std::optional<std::int64_t> secondsSinceEpoch)
{
    fixed.store(secondsSinceEpoch ? DE_1601_A_1970 + *secondsSinceEpoch * POR_SEGUNDO : REAL,
                std::memory_order_relaxed);
}

void Clock::fixFileTime(std::optional<std::int64_t> fileTime)
{
    fixed.store(fileTime && *fileTime != REAL ? *fileTime : REAL, std::memory_order_relaxed);
}

std::int32_t Clock::utcOffset(std::int64_t secondsSinceEpoch)
{
    const std::optional<std::tm> local = localFields(secondsSinceEpoch);
    return local ? static_cast<std::int32_t>(local->tm_gmtoff) : 0;
}

// Each conversion runs inside a fork's section: the C library converts under its lock of the
// time zone (to UTC as well), which a child forked while another thread held it would wait for
// at its first conversion.
std::optional<std::tm> Clock::utcFields(std::int64_t secondsSinceEpoch)
{
    const ForkHandlers::Section section;
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm fields{};
    if (::gmtime_r(&t, &fields) == nullptr)
        return std::nullopt;
    return fields;
}

std::optional<std::tm> Clock::localFields(std::int64_t secondsSinceEpoch)
{
    const ForkHandlers::Section section;
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm fields{};
    // localtime_r alone keeps the zone it read first; TZ may have changed since.
    ::tzset();
    if (::localtime_r(&t, &fields) == nullptr)
        return std::nullopt;
    return fields;
}

} // namespace Qor::Platform
