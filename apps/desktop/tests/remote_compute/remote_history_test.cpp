// Remote transcripts kept in the local history database: the main window only, the retention
// setting, the size limits, the summary, and the replacement with its revision check.
#include <gtest/gtest.h>

#include <cmath>

#include "history/history_store.h"
#include "history/sqlite_db.h"
#include "json/record.h"
#include "remote_compute/remote_history.h"
#include "test_support.h"

namespace vestral::remote_compute {
namespace {

using desktop::RemoteHistoryReplaceRequest;
using desktop::RemoteHistoryRequest;

// Points VESTRAL_HOME at a temporary directory, so the settings and the history database of each
// test are its own. `home` has to be declared before `home_env`, whose initializer reads its path.
class RemoteHistory : public ::testing::Test {
protected:
    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv home_env{"VESTRAL_HOME", home.path().string()};
    media_grants::MediaGrantRegistry grants;
    std::string grant_id;

    // The commands take a grant id and not a path, so each test starts with a granted file. Its
    // four bytes hold no audio to measure: the durations checked below come from the transcripts.
    void SetUp() override {
        vestral::testing::write_bytes(home.path() / "talk.wav", "RIFF");
        grant_id = media_grants::issue_media_grant(grants, media_grants::inspect_media_path(home.path() / "talk.wav").value()).value();
    }
    // Replaces the whole config.json. The next create follows the new value, which lets one test
    // go through several settings. The value is inserted without escaping, so pass plain words.
    void retention(const std::string& value) {
        vestral::testing::write_bytes(home.path() / "config.json", R"({"preferences":{"history_retention":")" + value + "\"}}");
    }
    // The result has two levels: an error, or an optional that is empty when the retention setting
    // keeps nothing. Callers check both before they read the view.
    std::expected<std::optional<desktop::HistoryEntryView>, std::string> create(const std::string& transcript,
                                                                                const std::string& model = "whisper-tiny",
                                                                                std::string_view window = "main") {
        return remote_transcript_history_create(window, grants, RemoteHistoryRequest{grant_id, model, transcript});
    }
};

// The last segment ends at 3.25 and the cue at 4.0, so the expected duration shows that cues count
// too. One segment with a speaker is enough to make diarization active.
constexpr std::string_view kTimed =
    R"({"text":"one two","segments":[{"start":0,"end":1.5,"text":"one"},{"start":1.5,"end":3.25,"text":"two","speaker":"A"}],)"
    R"("subtitle_cues":[{"start":0,"end":4.0,"text":"one two"}]})";

TEST_F(RemoteHistory, StoresASummaryUnderTheRetentionSetting) {
    retention("forever");
    auto stored = create(std::string(kTimed));
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_TRUE(*stored);
    const desktop::HistoryEntryView& v = **stored;
    EXPECT_EQ(v.source_name, "talk.wav");
    // The greatest end time wins: of 1.5, 3.25 and 4.0 it is 4.0.
    EXPECT_EQ(v.duration_seconds, 4.0f);
    EXPECT_EQ(v.diarization_active, true);
    EXPECT_EQ(v.output_format, "verbose_json");
    EXPECT_EQ(v.revision, 0u);
    // The serialized text also fixes the order of the fields and that a whole duration is written
    // as 4.0.
    const std::string text = json::to_text(v);
    EXPECT_TRUE(text.starts_with(R"({"id":")")) << text;
    EXPECT_NE(text.find(R"("source_name":"talk.wav","duration_seconds":4.0,"output_format":"verbose_json","diarization_active":true,)"
                        R"("provenance":"recorded","formats":)"),
              std::string::npos)
        << text;

    // The only end time is negative, which leaves the entry without a duration instead of failing
    // it. No segment names a speaker, so diarization is reported as false.
    auto untimed = create(R"({"text":"x","segments":[{"start":0,"end":-1,"text":"x"}]})");
    ASSERT_TRUE(untimed) << untimed.error();
    EXPECT_FALSE((*untimed)->duration_seconds);
    EXPECT_EQ((*untimed)->diarization_active, false);

    // End times compare in total order: a cue ending at 0 outranks a segment ending at -0.
    auto instant = create(R"({"text":"x","segments":[{"start":0,"end":-0.0,"text":"x"}],"subtitle_cues":[{"start":0,"end":0,"text":"x"}]})");
    ASSERT_TRUE(instant) << instant.error();
    ASSERT_TRUE((*instant)->duration_seconds);
    // 0 and -0 compare equal, so only the sign bit can tell which of the two end times was chosen.
    EXPECT_FALSE(std::signbit(*(*instant)->duration_seconds));

    // "last5" keeps the five newest entries of the whole database.
    retention("last5");
    // Three entries were stored under "forever", so these make eight in all. If "last5" has cut
    // them to five, pruning to four removes exactly one; without that cut it would remove four.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(create(std::string(kTimed)));
    const std::filesystem::path store = home.path() / "history";
    EXPECT_EQ(history::prune_history_keep_newest(store, 4).value(), 1u);

    retention("off");
    // 20 MiB of blanks is over the size limit and is not JSON either, yet the answer is an empty
    // result and no error: "off" is decided before the transcript is looked at.
    EXPECT_EQ(create(std::string((20u << 20), ' ')).value(), std::nullopt);
}

// Entries dated after the clock (it was set back) outrank a new transcript; "last5" still keeps
// the one whose summary the command returns.
TEST_F(RemoteHistory, LastFiveKeepsTheNewTranscriptBehindFutureEntries) {
    retention("last5");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(create(std::string(kTimed)));
    const std::filesystem::path store = home.path() / "history";
    {
        // The inner scope closes this second connection before the next create opens the database.
        auto db = history::SqliteDb::open((store / "history.db").string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(db.has_value());
        // All five entries now sort ahead of anything created today. Ranked by date alone, the new
        // transcript would be the sixth and would be pruned at once.
        ASSERT_TRUE(db->exec("UPDATE history_entries SET created_at_unix_seconds = 4102444800").has_value());  // 2100
    }
    auto stored = create(std::string(kTimed));
    ASSERT_TRUE(stored && *stored);
    // The returned summary alone would not show that the row survived the pruning, so it is looked
    // up by its id.
    auto found = history::get_history_entry(store, (*stored)->id);
    ASSERT_TRUE(found.has_value()) << found.error().text;
    EXPECT_TRUE(found->has_value());
}

TEST_F(RemoteHistory, RefusesOtherWindowsOversizedInputAndBadTranscripts) {
    retention("forever");
    // The grant id is made up and the transcript is empty, but the error is about the window: that
    // check comes first.
    EXPECT_EQ(remote_transcript_history_create("dictation-overlay", grants, RemoteHistoryRequest{std::string(32, '0'), "m", "{}"}).error(),
              "Remote transcript history is only available in the main window.");
    EXPECT_EQ(remote_transcript_history_replace("live-overlay", RemoteHistoryReplaceRequest{"x", 0, "{}"}).error(),
              "Remote transcript history is only available in the main window.");
    // The model name has a limit of its own, and a name of 513 characters is refused with the same
    // message as a long transcript.
    EXPECT_EQ(create(std::string(kTimed), std::string(513, 'm')).error(), "Remote transcript exceeds the local history size limit.");
    std::string exact = std::string(kTimed);
    // Trailing blanks keep the JSON valid while they bring it to exactly 16 MiB. That size is
    // accepted and one more blank is refused, so the limit is inclusive.
    exact.resize(16u << 20, ' ');
    EXPECT_TRUE(create(exact));
    EXPECT_EQ(create(exact + " ").error(), "Remote transcript exceeds the local history size limit.");
    EXPECT_FALSE(create("{\"segments\":[]"));
    // A model of a single space counts as empty.
    auto blank_model = create(std::string(kTimed), " ");
    ASSERT_FALSE(blank_model);
    EXPECT_NE(blank_model.error().find("must be non-empty"), std::string::npos) << blank_model.error();
}

TEST_F(RemoteHistory, ReplacesTheTranscriptAtTheCurrentRevision) {
    retention("forever");
    auto stored = create(std::string(kTimed));
    ASSERT_TRUE(stored && *stored);
    const std::string id = (*stored)->id;
    // Ends at 2, earlier than the stored 4.0, so the duration check below can tell a kept value
    // from one worked out again.
    const std::string refined = R"({"text":"refined","segments":[{"start":0,"end":2,"text":"refined"}]})";
    auto replaced = remote_transcript_history_replace("main", RemoteHistoryReplaceRequest{id, 0, refined});
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(replaced->revision, 1u);
    EXPECT_EQ(replaced->duration_seconds, 4.0f);  // the entry's own fields stay
    EXPECT_EQ(replaced->preview, "refined");

    // The same request a second time: the first replacement moved the entry to revision 1, so the
    // caller's 0 is stale and must not overwrite it.
    auto stale = remote_transcript_history_replace("main", RemoteHistoryReplaceRequest{id, 0, refined});
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().starts_with("History entry revision conflict: expected 0, current 1")) << stale.error();
    // Sent with the current revision 1, so the refusal is about the missing timing and not about a
    // conflict.
    EXPECT_EQ(remote_transcript_history_replace("main", RemoteHistoryReplaceRequest{id, 1, R"({"text":"no timing"})"}).error(),
              "Refined transcript must include timed segments or subtitle cues.");
    auto bad_id = remote_transcript_history_replace("main", RemoteHistoryReplaceRequest{"a b", 0, refined});
    ASSERT_FALSE(bad_id);
    EXPECT_TRUE(bad_id.error().starts_with("Invalid history id 'a b': ")) << bad_id.error();
}

}  // namespace
}  // namespace vestral::remote_compute
