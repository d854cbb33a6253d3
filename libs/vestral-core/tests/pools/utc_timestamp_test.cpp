/*
 * Checks that format_utc_timestamp_ms cuts to whole milliseconds instead of rounding, so
 * 999'999'999 ns ends in .999, and that times before 1970 come out as the epoch itself.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/utc_timestamp.h"

namespace vestral {
namespace {

TEST(UtcTimestamp, RendersTheInjectedClock) {
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    struct Case {
        nanoseconds since_epoch;
        const char* text;
    };
    // The last three rows sit at the end of February: 2000 has a 29th, while 2100 goes from the
    // 28th straight to 1 March.
    const Case cases[] = {
        {nanoseconds(0), "1970-01-01T00:00:00.000Z"},
        {nanoseconds(-1), "1970-01-01T00:00:00.000Z"},
        {seconds(-86'400 * 400), "1970-01-01T00:00:00.000Z"},
        {nanoseconds(999'999'999), "1970-01-01T00:00:00.999Z"},
        {nanoseconds(1'999'999), "1970-01-01T00:00:00.001Z"},
        {seconds(951'868'799) + nanoseconds(999'000'000), "2000-02-29T23:59:59.999Z"},
        {seconds(4'107'542'400), "2100-03-01T00:00:00.000Z"},
        {seconds(4'107'542'399), "2100-02-28T23:59:59.000Z"},
    };
    for (const Case& c : cases) {
        // The cast is needed where the system clock ticks more coarsely than nanoseconds.
        const std::chrono::system_clock::time_point at(std::chrono::duration_cast<std::chrono::system_clock::duration>(c.since_epoch));
        EXPECT_EQ(format_utc_timestamp_ms(at), c.text) << c.since_epoch.count();
    }
}

}  // namespace
}  // namespace vestral
