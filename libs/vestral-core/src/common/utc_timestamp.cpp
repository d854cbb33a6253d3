/*
 * Turns a system clock time into UTC text by splitting it into whole days and a second of the day,
 * with the date worked out in integer arithmetic alone.
 */
#include "common/utc_timestamp.h"

#include <fmt/format.h>

namespace vestral {

CivilDate civil_from_days(std::int64_t z) {
    // Day 0 becomes 1 March of year 0, so the leap day falls at the end of a counted year.
    z += 719468;
    // An era is 400 years or 146097 days. The adjustment makes division round down for negatives:
    // -1 gives era -1, not 0.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. For 1970-01-01, doy is 306, so mp is 10, the day 1 and the
    // month 1, and the year then moves from 1969 to 1970.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
    return {year, month, day};
}

std::string format_utc_timestamp_ms(std::chrono::system_clock::time_point at) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    if (since_epoch < 0) return "1970-01-01T00:00:00.000Z";
    const std::int64_t seconds = since_epoch / 1'000'000'000;
    // Milliseconds are cut, not rounded: 999,999,999 ns gives 999.
    const std::int64_t millis = (since_epoch % 1'000'000'000) / 1'000'000;
    const CivilDate date = civil_from_days(seconds / 86'400);
    const std::int64_t second_of_day = seconds % 86'400;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day, second_of_day / 3600,
                       (second_of_day % 3600) / 60, second_of_day % 60, millis);
}

std::string format_utc_timestamp_ms() { return format_utc_timestamp_ms(std::chrono::system_clock::now()); }

}  // namespace vestral
