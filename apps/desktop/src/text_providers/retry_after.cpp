/*
 * Reads the wait a provider asks for, either as a count of seconds or as a date compared with now.
 * A value that is no plain count goes to parse_http_date, which tries three layouts in turn, each
 * with a fresh Cursor at the start of the text. A layout counts only if it matched to the last
 * character; to_epoch then checks its fields and turns them into seconds.
 */
#include "text_providers/retry_after.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "common/text.h"

namespace vestral::text_providers {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// A reader over the date text; each step consumes exactly what it names or fails.
struct Cursor {
    std::string_view rest;
    // Sticky: after one failed step the later ones consume nothing and return 0, so a caller can
    // run the whole sequence and test ok once at the end.
    bool ok = true;

    void literal(std::string_view s) {
        if (ok && rest.starts_with(s)) {
            rest.remove_prefix(s.size());
        } else {
            ok = false;
        }
    }
    int digits(std::size_t n) {
        int v = 0;
        if (!ok || rest.size() < n) return ok = false, 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (rest[i] < '0' || rest[i] > '9') return ok = false, 0;
            v = v * 10 + (rest[i] - '0');
        }
        rest.remove_prefix(n);
        return v;
    }
    // Returns the zero-based index, so "Nov" gives 10. A failure also returns 0, which only ok
    // tells apart.
    template <std::size_t N>
    int one_of(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; ok && i < N; ++i) {
            if (rest.starts_with(names[i])) {
                rest.remove_prefix(names[i].size());
                return static_cast<int>(i);
            }
        }
        ok = false;
        return 0;
    }
};

// Days since 1970-01-01. Years are counted from March, which puts the leap day last and moves
// January and February into the year before. For 1994-11-06: era 4, yoe 394, doy 250, doe 144155,
// and 584388 + 144155 - 719468 = 9075.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so negative years need the shift: January of year 0 becomes
    // y = -1, era -1, yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month is zero-based and indexes kLengths directly, so it must come from a one_of that succeeded.
// A second of 60 is accepted as a leap second and equals the first second of the next minute.
// 1994-11-06 08:49:37 gives 9075 * 86400 + 31777 = 784111777.
std::optional<std::int64_t> to_epoch(int year, int month, int day, int h, int m, int s) {
    static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int length = kLengths[month] + (month == 1 && leap(year) ? 1 : 0);
    if (day < 1 || day > length || h > 23 || m > 59 || s > 60) return std::nullopt;
    return days_from_civil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day)) * 86400 + h * 3600 + m * 60 + s;
}

void time_of_day(Cursor& c, int& h, int& m, int& s) {
    h = c.digits(2);
    c.literal(":");
    m = c.digits(2);
    c.literal(":");
    s = c.digits(2);
}

// A two-digit year names the latest year with those digits at most 50 years after this one.
int rfc850_year(int yy, std::chrono::system_clock::time_point now) {
    const int latest = static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year()) + 50;
    // In 2025 latest is 2075: 94 gives 2075 - 81 = 1994, 75 gives 2075, and 76 gives 1976.
    return latest - (latest - yy) % 100;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text, std::chrono::system_clock::time_point now) {
    int h = 0, m = 0, s = 0;
    {  // Sun, 06 Nov 1994 08:49:37 GMT
        Cursor c{text};
        c.one_of(kDays);
        c.literal(", ");
        const int day = c.digits(2);
        c.literal(" ");
        const int month = c.one_of(kMonths);
        c.literal(" ");
        const int year = c.digits(4);
        c.literal(" ");
        time_of_day(c, h, m, s);
        c.literal(" GMT");
        if (c.ok && c.rest.empty()) return to_epoch(year, month, day, h, m, s);
    }
    {  // Sunday, 06-Nov-94 08:49:37 GMT
        Cursor c{text};
        c.one_of(kLongDays);
        c.literal(", ");
        const int day = c.digits(2);
        c.literal("-");
        const int month = c.one_of(kMonths);
        c.literal("-");
        const int yy = c.digits(2);
        c.literal(" ");
        time_of_day(c, h, m, s);
        c.literal(" GMT");
        if (c.ok && c.rest.empty()) return to_epoch(rfc850_year(yy, now), month, day, h, m, s);
    }
    {  // Sun Nov  6 08:49:37 1994
        Cursor c{text};
        c.one_of(kDays);
        c.literal(" ");
        const int month = c.one_of(kMonths);
        c.literal(" ");
        int day = 0;
        // A day below 10 is padded with a space: after the separator, "Nov  6" leaves " 6" and
        // "Nov 16" leaves "16".
        if (c.ok && c.rest.starts_with(' ')) {
            c.literal(" ");
            day = c.digits(1);
        } else {
            day = c.digits(2);
        }
        c.literal(" ");
        time_of_day(c, h, m, s);
        c.literal(" ");
        const int year = c.digits(4);
        if (c.ok && c.rest.empty()) return to_epoch(year, month, day, h, m, s);
    }
    return std::nullopt;
}

std::optional<std::chrono::milliseconds> parse_retry_after(std::optional<std::string_view> header,
                                                           std::chrono::system_clock::time_point now) {
    if (!header) return std::nullopt;
    for (char c : *header) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
    }
    const std::string value = trim_ascii(*header);
    std::string_view number = value;
    if (number.starts_with('+')) number.remove_prefix(1);
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t seconds = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
        if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
        // Compared before converting, so a huge count never enters the duration: 5 gives 5000 ms,
        // 120 gives the cap of 30 s.
        return seconds >= static_cast<std::uint64_t>(kRetryAfterCap.count()) ? kRetryAfterCap
                                                                             : std::chrono::seconds(seconds);
    }
    const auto date = parse_http_date(value, now);
    if (!date) return std::nullopt;
    // In milliseconds: the clock's nanoseconds cannot hold a date of year 0 or 9999.
    const auto until = std::chrono::milliseconds(*date * 1000) - std::chrono::ceil<std::chrono::milliseconds>(now.time_since_epoch());
    // A date already past gives zero, not none: run_attempts then retries without a wait, where
    // none would bring in its own backoff.
    if (until <= std::chrono::milliseconds::zero()) return std::chrono::milliseconds(0);
    return std::min<std::chrono::milliseconds>(until, kRetryAfterCap);
}

}  // namespace vestral::text_providers
