/*
 * Runs record_transcript against temporary homes and checks which entries the history store holds
 * afterwards. The retention tests write a retention into the config, record several transcripts,
 * in some cases shift their timestamps directly in the database, and then record once more,
 * because that last recording is the one whose pruning is checked. Results are read back through
 * the history listing, so what a test sees is what reached the store. Each case works in its own
 * home, so entries from one case cannot count in another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "history/history_search.h"
#include "history/history_store.h"
#include "history/sqlite_db.h"
#include "history_recording.h"
#include "model_store/selection_lock.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

using config::HistoryRetention;

// Returns the store's total, not the size of the page, so the limit does not cap it. A listing
// that fails gives 0 and marks the test failed without ending it.
std::uint64_t stored(const std::filesystem::path& home) {
    auto page = history::list_history_entries(history_store_dir(home), {.limit = 100});
    EXPECT_TRUE(page.has_value());
    return page ? page->total : 0;
}

// Moves every stored entry `days` into the past.
void age_entries(const std::filesystem::path& home, int days) {
    // The flags lack SQLITE_OPEN_CREATE, so history.db must already exist: at least one entry has
    // to be recorded before this is called.
    auto db = history::SqliteDb::open((history_store_dir(home) / "history.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value());
    // A negative `days` moves entries into the future: -3650 yields "- -315360000". The space
    // after the minus matters, since "--" would start an SQL comment.
    const std::string sql = "UPDATE history_entries SET created_at_unix_seconds = created_at_unix_seconds - " +
                            std::to_string(days * 86400);
    ASSERT_TRUE(db->exec(sql.c_str()).has_value());
}

void set_retention(const std::filesystem::path& home, HistoryRetention retention) {
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(model_store::update_config_under_selection_lock(
                    home, [&](config::VestralConfigDocument& d) { d.preferences.history_retention = retention; })
                    .has_value());
}

TEST(HistoryRecording, RetentionPreferenceDecidesWhatStays) {
    struct Case {
        HistoryRetention retention;
        int aged_days;    // the entries made before the last one are this old
        std::uint64_t kept;  // of 7 recorded (unused for "off")
    } cases[] = {
        {HistoryRetention::Off, 0, 0},    {HistoryRetention::Last5, 0, 5},  {HistoryRetention::Week, 8, 1},
        {HistoryRetention::Week, 6, 7},   {HistoryRetention::Month, 31, 1}, {HistoryRetention::Quarter, 89, 7},
        {HistoryRetention::Year, 366, 1}, {HistoryRetention::Forever, 4000, 7},
    };
    FinishedTranscript t{.text = "hello", .language = std::nullopt, .duration_seconds = 1, .segments = {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.retention));
        vestral::testing::TempDir home;
        set_retention(home.path(), c.retention);
        // Six entries come first and are aged together; the seventh, recorded below, stays at the
        // current time. With Week and 8 days the six go and 1 remains, while at 6 days all 7 stay.
        for (int i = 0; i < 6; ++i) {
            auto entry = record_transcript(home.path(), t, {"tiny", "a.wav", config::ResponseFormat::Json});
            EXPECT_EQ(entry.has_value(), c.retention != HistoryRetention::Off);
        }
        // Under Off there is no database to open, so ageing would fail.
        if (c.retention != HistoryRetention::Off) age_entries(home.path(), c.aged_days);
        record_transcript(home.path(), t, {"tiny", "a.wav", config::ResponseFormat::Json});
        // "off" never even creates the store.
        ASSERT_EQ(std::filesystem::exists(history_store_dir(home.path())), c.retention != HistoryRetention::Off);
        if (c.retention != HistoryRetention::Off) {
            EXPECT_EQ(stored(home.path()), c.kept);
        }
    }
}

// Five entries dated after the clock (it was set back) outrank every new transcript; the one
// just recorded, whose id the reply names, still stays under "last5".
TEST(HistoryRecording, LastFiveKeepsTheTranscriptJustRecordedBehindFutureEntries) {
    vestral::testing::TempDir home;
    set_retention(home.path(), HistoryRetention::Last5);
    FinishedTranscript t{.text = "hello", .language = std::nullopt, .duration_seconds = 1, .segments = {}};
    for (int i = 0; i < 5; ++i) record_transcript(home.path(), t, {"tiny", "a.wav", config::ResponseFormat::Json});
    age_entries(home.path(), -3650);  // ten years ahead
    // Each round takes the store from 5 entries to 6 and back to 5. The second round also has the
    // first round's transcript competing for a place.
    for (int i = 0; i < 2; ++i) {
        auto entry = record_transcript(home.path(), t, {"tiny", "a.wav", config::ResponseFormat::Json});
        ASSERT_TRUE(entry.has_value());
        auto found = history::get_history_entry(history_store_dir(home.path()), entry->id);
        ASSERT_TRUE(found.has_value());
        // The outer value says the lookup worked; the inner one says the entry is still there.
        EXPECT_TRUE(found->has_value()) << i;
        EXPECT_EQ(stored(home.path()), 5u);
    }
}

TEST(HistoryRecording, TheRunsLanguageIsKeptWithTheEntry) {
    // Pairs of the language given and the language expected: surrounding spaces are cut off, and a
    // blank string counts as no language.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"en", "en"}, {" zh ", "zh"}, {"  ", std::nullopt}, {std::nullopt, std::nullopt}};
    for (const auto& [detected, kept] : cases) {
        SCOPED_TRACE(detected.value_or("(none)"));
        vestral::testing::TempDir home;
        FinishedTranscript t{.text = "hello", .language = detected, .duration_seconds = 1, .segments = {}};
        auto entry = record_transcript(home.path(), t, {"tiny", "a.wav", config::ResponseFormat::Json});
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->language, kept);
        // Reads the entry back as well, so the language is checked in the store and not only in
        // the returned value.
        auto page = history::list_history_entries(history_store_dir(home.path()), {.limit = 10});
        ASSERT_TRUE(page.has_value());
        ASSERT_EQ(page->data.size(), 1u);
        EXPECT_EQ(page->data[0].language, kept);
    }
}

TEST(HistoryRecording, AConfigThatFailsToLoadPrunesOnlyByARetentionItCanRead) {
    // A missing history_retention prunes to 5, just as a readable "last5" does. "off" leaves 7:
    // the eighth transcript is not stored, yet the earlier ones stay. An unknown retention or
    // cut-off JSON keeps all 8 and logs a line.
    struct Case {
        const char* config;  // written over a "forever" config.json after 7 entries
        std::uint64_t kept;  // after one more transcription
        bool logged;         // one line saying nothing was pruned
    } cases[] = {
        {R"({"preferences": {"history_retention": "forever", "theme": "purple"}})", 8, false},
        {R"({"preferences": {"version": 2, "history_retention": "forever", "idle_unload": "5m"}})", 8, false},
        {R"({"download_source": {"mode": "pinned", "source": "modelscope"}, "preferences": {"history_retention": "forever"}})", 8, false},
        {R"({"preferences": {"theme": "purple"}})", 5, false},
        {R"({"preferences": {"history_retention": "last5", "theme": "purple"}})", 5, false},
        {R"({"preferences": {"history_retention": "off", "theme": "purple"}})", 7, false},
        {R"({"preferences": {"history_retention": "purple"}})", 8, true},
        {R"({"preferences": {"history_retention": "forever")", 8, true},
    };
    FinishedTranscript t{.text = "hello", .language = std::nullopt, .duration_seconds = 1, .segments = {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        vestral::testing::TempDir home;
        set_retention(home.path(), HistoryRetention::Forever);
        for (int i = 0; i < 7; ++i) record_transcript(home.path(), t, {"tiny", "a.wav", config::ResponseFormat::Json});
        ASSERT_EQ(stored(home.path()), 7u);
        // Replaced only after the seven entries are in, so just the next recording meets the
        // broken config.
        vestral::testing::write_bytes(home.path() / "config.json", c.config);
        ::testing::internal::CaptureStderr();
        record_transcript(home.path(), t, {"tiny", "a.wav", config::ResponseFormat::Json});
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(stored(home.path()), c.kept);
        // Counts newlines, so a case without a log line must leave stderr free of them.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.logged ? 1 : 0) << log;
        if (c.logged) {
            EXPECT_NE(log.find("nothing pruned"), std::string::npos) << log;
        }
    }
}

}  // namespace
}  // namespace vestral::kernel
