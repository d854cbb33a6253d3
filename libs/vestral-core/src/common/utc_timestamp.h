#pragma once
// Wall-clock times as RFC 3339 text in UTC with millisecond precision.
#include <chrono>
#include <cstdint>
#include <string>

namespace vestral {

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date.
CivilDate civil_from_days(std::int64_t days);

// "YYYY-MM-DDTHH:MM:SS.mmmZ"; a time before the epoch gives "1970-01-01T00:00:00.000Z".
std::string format_utc_timestamp_ms(std::chrono::system_clock::time_point at);
std::string format_utc_timestamp_ms();

}  // namespace vestral
