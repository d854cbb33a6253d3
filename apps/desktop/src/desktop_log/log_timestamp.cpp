/*
 * Formats a millisecond count as a UTC timestamp with integer arithmetic alone, so neither locale
 * nor time zone affects it. The count is split into a day number, which civil_from_days turns into
 * a date, and a remainder within the day.
 */
#include "desktop_log/log_timestamp.h"

#include <fmt/format.h>

namespace vestral::desktop_log {

namespace {

struct CivilDate {
    int64_t year;
    unsigned month;
    unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (non-negative here).
CivilDate civil_from_days(int64_t days) {
    days += 719'468;  // origin moved to 0000-03-01
    const int64_t era = days / 146'097;
    const int64_t day_of_era = days - era * 146'097;
    // Removes the leap days before dividing by 365. For 2025-03-07, day 20'154, era is 5,
    // day_of_era 9'137, year_of_era 9'131 / 365 = 25 and day_of_year 6.
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_index = (5 * day_of_year + 2) / 153;  // March is 0
    const auto day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
    // January and February close a year that starts in March, so they belong to the next calendar
    // year.
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

std::string format_log_timestamp(int64_t unix_millis) {
    const int64_t ms = unix_millis < 0 ? 0 : unix_millis;
    const int64_t seconds_of_day = (ms / 1000) % 86'400;
    const CivilDate date = civil_from_days(ms / 86'400'000);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                       seconds_of_day / 3600, (seconds_of_day % 3600) / 60, seconds_of_day % 60, ms % 1000);
}

}  // namespace vestral::desktop_log
