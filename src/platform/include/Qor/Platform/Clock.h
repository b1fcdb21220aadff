#pragma once

#include <Qor/Export.h>

#include <cstdint>
#include <optional>

namespace Qor::Platform {

// The one source of "now" for everything that compares with the current time (token expiries,
// link validities). Tests fix it; the local time zone comes from TZ, which tests pin.
class KEYHUB_API Clock {
public:
    // Seconds since 1970-01-01 UTC.
    static std::int64_t now();

    // The same moment as a Windows file time: 100-nanosecond intervals since 1601-01-01 UTC,
    // as the browser extension's page records carry it. The real clock gives it to the
    // microsecond; a fixed clock gives its second.
    static std::int64_t nowFileTime();

    // Fixes "now" for this process (nullopt: the real clock again).
    static void fix(std::optional<std::int64_t> secondsSinceEpoch);

    // The seconds to add to an instant to get the local wall-clock time at that instant, in the
    // zone that TZ names (daylight saving included where it was in force then).
    static std::int32_t utcOffset(std::int64_t secondsSinceEpoch);
};

} // namespace Qor::Platform
