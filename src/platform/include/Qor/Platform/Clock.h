#pragma once

#include <Qor/Export.h>

#include <cstdint>
#include <ctime>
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
    // microsecond.
    static std::int64_t nowFileTime();

    // Fixes "now" for this process (nullopt: the real clock again). Seconds from year -27,000
    // to 27,000 or so: the file time must hold them.
    static void fix(std::optional<std::int64_t> secondsSinceEpoch);
    // The same to the 100-nanosecond interval, for checks that compare with the page records:
    // now() gives its whole second.
    static void fixFileTime(std::optional<std::int64_t> fileTime);

    // The seconds to add to an instant to get the local wall-clock time at that instant, in the
    // zone that TZ names (daylight saving included where it was in force then).
    static std::int32_t utcOffset(std::int64_t secondsSinceEpoch);

    // An instant's calendar fields in UTC, and in the local zone that TZ names; nullopt for an
    // instant the calendar cannot hold. The C library converts under a lock of its own that a
    // fork leaves as it finds it: convert through here, never by the C library directly.
    static std::optional<std::tm> utcFields(std::int64_t secondsSinceEpoch);
    static std::optional<std::tm> localFields(std::int64_t secondsSinceEpoch);
};

} // namespace Qor::Platform
