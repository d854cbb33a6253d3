#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "history/history_retention.h"
#include "history/history_search.h"
#include "history/history_store.h"
#include "history_test_support.h"
#include "test_support.h"

namespace vestral::history {
namespace {

using config::HistoryRetention;
using testing::exec;
using testing::raw_db;
using vestral::testing::TempDir;

// 2100-01-01: after any clock this test runs under.
constexpr std::int64_t kFuture = 4'102'444'800;

std::string stored(const TempDir& dir, std::string text) {
    auto r = insert_history_entry(dir.path(), {.model = "tiny", .text = std::move(text)});
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return r ? r->id : std::string();
}

void date(const TempDir& dir, const std::string& id, std::int64_t created) {
    auto db = raw_db(dir.path());
    exec(db, "UPDATE history_entries SET created_at_unix_seconds = " + std::to_string(created) + " WHERE id = '" + id + "'");
}

// The previews of the listing, newest first.
std::vector<std::string> listed(const TempDir& dir) {
    auto page = list_history_entries(dir.path(), {.limit = 100});
    EXPECT_TRUE(page.has_value()) << page.error().text;
    std::vector<std::string> out;
    if (page) {
        for (const auto& e : page->data) out.push_back(e.preview);
    }
    return out;
}

// "Last 5" after each new transcript: five entries stay, the one just written always among
// them, the others the first of the listing; entries dated after the clock cannot push every
// new transcript out.
TEST(HistoryRetention, LastFiveKeepsTheNewTranscriptAndTheFirstOthersListed) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> dates;  // of the entries p0, p1, ... stored before
        std::vector<std::string> after_one;  // listed after "new1" is stored and pruned
        std::vector<std::string> after_two;  // and after "new2"
    } cases[] = {
        {"past only", {100, 101, 102, 103, 104, 105, 106},
         {"new1", "p6", "p5", "p4", "p3"}, {"new2", "new1", "p6", "p5", "p4"}},
        {"one in the future", {kFuture, 101, 102, 103, 104, 105, 106},
         {"p0", "new1", "p6", "p5", "p4"}, {"p0", "new2", "new1", "p6", "p5"}},
        {"six in the future", {kFuture, kFuture + 1, kFuture + 2, kFuture + 3, kFuture + 4, kFuture + 5},
         {"p5", "p4", "p3", "p2", "new1"}, {"p5", "p4", "p3", "p2", "new2"}},
        {"fewer than five", {kFuture, 100}, {"p0", "new1", "p1"}, {"p0", "new2", "new1", "p1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (std::size_t i = 0; i < c.dates.size(); ++i) date(dir, stored(dir, "p" + std::to_string(i)), c.dates[i]);
        for (const auto& [text, expected] : {std::pair{"new1", c.after_one}, std::pair{"new2", c.after_two}}) {
            const std::string id = stored(dir, text);
            ASSERT_TRUE(apply_history_retention(dir.path(), HistoryRetention::Last5, id).has_value());
            EXPECT_EQ(listed(dir), expected) << text;
        }
    }
}

// A period counts from the clock, but a clock that jumped years ahead does not wipe the
// entries written before the jump, neither at the first transcript after it nor at the next;
// once the clock has read on for a whole period, the pruning catches up.
TEST(HistoryRetention, AClockThatJumpedYearsAheadDeletesNothingUntilAPeriodHasPassed) {
    constexpr std::int64_t kDay = 86'400;
    constexpr std::int64_t kJump = 20 * 365 * kDay;
    struct Case {
        const char* name;
        HistoryRetention retention;
        std::vector<std::int64_t> ages;  // of the entries p0, p1, ... stored before, in seconds
        std::vector<std::string> kept;
    } cases[] = {
        {"steady use", HistoryRetention::Week, {10 * kDay, 3 * kDay}, {"new", "p1"}},
        {"back after half a year", HistoryRetention::Month, {200 * kDay, 190 * kDay}, {"new"}},
        {"kept a year, used once a year", HistoryRetention::Year, {800 * kDay, 400 * kDay}, {"new"}},
        {"kept a week, jumped two years", HistoryRetention::Week, {730 * kDay}, {"new", "p0"}},
        {"first transcript after a jump", HistoryRetention::Week, {kJump + 10 * kDay, kJump + 3 * kDay},
         {"new", "p1", "p0"}},
        {"second transcript after a jump", HistoryRetention::Week, {kJump + 10 * kDay, kJump, 3600},
         {"new", "p2", "p1", "p0"}},
        {"a period after a jump", HistoryRetention::Week, {kJump + 10 * kDay, kJump, 8 * kDay}, {"new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        for (std::size_t i = 0; i < c.ages.size(); ++i) date(dir, stored(dir, "p" + std::to_string(i)), now - c.ages[i]);
        const std::string id = stored(dir, "new");
        ASSERT_TRUE(apply_history_retention(dir.path(), c.retention, id).has_value());
        EXPECT_EQ(listed(dir), c.kept);
    }
}

}  // namespace
}  // namespace vestral::history
