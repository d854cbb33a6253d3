/*
 * Checks how stored history data is decoded, shortened for display and encoded. Rows are written
 * with raw SQL, so they can hold values the insert function would not produce, and are then read
 * back through `get_history_entry`. The cases separate damage that is tolerated, where the entry
 * still reads with a fallback value, from damage that makes the whole read fail. The preview and
 * the body encoder are tested as plain functions, without a database.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "history_test_support.h"
#include "test_support.h"

namespace vestral::history {
namespace {

using testing::exec;
using testing::raw_db;
using vestral::testing::TempDir;

// An entry without segments or cues offers these formats; timing adds `srt` and `vtt`. The rows
// below all store `'[]'` in their `formats` column, so a match with either list shows that formats
// are worked out from the body on reading.
const std::vector<std::string> kTextFormats = {"json", "markdown", "text"};
const std::vector<std::string> kTimedFormats = {"json", "markdown", "srt", "text", "vtt"};

// One stored row, columns given as SQL literals; the rest take plain values.
struct RowCase {
    const char* name;
    // These strings are spliced into the INSERT as they stand, so a text value must bring its own
    // single quotes while NULL and numbers stand bare.
    std::string segments_json = "NULL";
    std::string kind = "'file'";
    std::string output_format = "NULL";
    std::string created = "100";
    std::string revision = "0";
    std::string duration = "NULL";
    std::string diarization = "NULL";
    // expectations
    bool read_fails = false;
    // Looked at only when `read_fails` is false; a failed read has no entry to compare.
    std::size_t segments = 0;
    std::vector<std::string> formats = kTextFormats;
    HistoryKind read_kind = HistoryKind::File;
    std::optional<config::ResponseFormat> read_format;
    std::uint64_t read_created = 100;
};

constexpr const char* kSegment = R"({"start":0,"end":1.5,"text":"hi"})";

std::vector<RowCase> row_cases() {
    std::vector<RowCase> cases;
    auto add = [&](RowCase c) { cases.push_back(std::move(c)); };
    add({.name = "null body"});
    add({.name = "bare segment array", .segments_json = std::string("'[") + kSegment + "]'", .segments = 1,
         .formats = kTimedFormats});
    add({.name = "object body", .segments_json = std::string(R"('{"segments":[)") + kSegment + "]}'",
         .segments = 1, .formats = kTimedFormats});
    // A body may also be an array that gives its members by position: segments, cues, then
    // quality.
    add({.name = "positional body", .segments_json = std::string("'[[") + kSegment + R"(],[],"forced_aligned"]')",
         .segments = 1, .formats = kTimedFormats});
    add({.name = "unknown member", .segments_json = std::string(R"('{"extra":1,"segments":[)") + kSegment + "]}'",
         .segments = 1, .formats = kTimedFormats});
    // Cues alone count as timing: no segments are expected, yet the timed formats are.
    add({.name = "cues only", .segments_json = std::string(R"('{"segments":[],"subtitle_cues":[)") + kSegment + "]}'",
         .formats = kTimedFormats});
    // A body that cannot be parsed does not fail the read. The entry keeps its text and falls back
    // to an empty body with the text formats.
    add({.name = "invalid json", .segments_json = "'{not json'"});
    add({.name = "only empty cues", .segments_json = R"('{"subtitle_cues":[]}')"});
    add({.name = "segments twice", .segments_json = std::string(R"('{"segments":[)") + kSegment + R"(],"segments":[]}')"});
    // One unknown value discards the whole body, including the valid segment beside it.
    add({.name = "unknown quality",
         .segments_json = std::string(R"('{"segments":[)") + kSegment + R"(],"timeline_quality":"exact"}')"});
    add({.name = "trailing garbage", .segments_json = std::string(R"('{"segments":[)") + kSegment + "]} x'"});
    // Kinds are matched by exact case, and text that matches none reads as `File`.
    add({.name = "LIVE in capitals", .kind = "'LIVE'"});
    add({.name = "live", .kind = "'live'", .read_kind = HistoryKind::Live});
    add({.name = "unknown output format", .output_format = "'docx'"});
    add({.name = "known output format", .output_format = "'verbose_json'", .read_format = config::ResponseFormat::VerboseJson});
    // A negative creation time is raised to 0, whereas a negative revision in the next case is an
    // error.
    add({.name = "negative creation", .created = "-5", .read_created = 0});
    add({.name = "negative revision", .revision = "-1", .read_fails = true});
    add({.name = "integer duration", .duration = "3"});
    add({.name = "text duration", .duration = "'three'", .read_fails = true});
    add({.name = "real diarization", .diarization = "0.5", .read_fails = true});
    add({.name = "kind not text", .kind = "X'07'", .read_fails = true});
    return cases;
}

TEST(HistoryRow, StoredColumnsDecodeAsTheReadRulesSay) {
    for (const RowCase& c : row_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Creates the tables that the raw INSERT below relies on.
        ASSERT_TRUE(open_history_store(dir.path()).has_value());
        {
            auto db = raw_db(dir.path());
            exec(db, "INSERT INTO history_entries (id, kind, model, created_at_unix_seconds, source_name, "
                     "duration_seconds, output_format, diarization_active, provenance, formats, preview, text, "
                     "segments_json, revision) VALUES ('hist-1', " +
                         c.kind + ", 'm', " + c.created + ", NULL, " + c.duration + ", " + c.output_format + ", " +
                         c.diarization + ", NULL, '[]', 'p', 't', " + c.segments_json + ", " + c.revision + ")");
        }
        auto read = get_history_entry(dir.path(), "hist-1");
        if (c.read_fails) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().kind, HistoryStoreError::Kind::Query);
            EXPECT_TRUE(read.error().text.starts_with("History database query failed: ")) << read.error().text;
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().text;
        // The outer value says the query worked, the inner one that a row with this id exists.
        ASSERT_TRUE(read->has_value());
        const HistoryEntryDetail& d = **read;
        EXPECT_EQ(d.body.segments.size(), c.segments);
        EXPECT_EQ(d.entry.formats, c.formats);
        EXPECT_EQ(d.entry.kind, c.read_kind);
        EXPECT_EQ(d.entry.output_format, c.read_format);
        EXPECT_EQ(d.entry.created_at_unix_seconds, c.read_created);
    }
}

TEST(HistoryRow, PreviewCollapsesWhitespaceAndKeeps160Characters) {
    const std::string letters(200, 'x');
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";  // é, two bytes
    struct Case {
        std::string text;
        std::string preview;
    } cases[] = {
        {"  a\n\tb  ", "a b"},
        {letters, std::string(160, 'x')},
        {wide, wide.substr(0, 320)},
        {"a\xE3\x80\x80\xE3\x80\x80" "b", "a b"},  // ideographic spaces are whitespace too
        {"a\xC2 b", "a\xC2 b"},  // a stray lead byte stands alone and keeps the space after it
        {std::string(159, 'x') + "   yz", std::string(159, 'x') + " "},
        {"", ""},
    };
    // Whitespace is collapsed before the cut. In the 159-letter case the three spaces become one,
    // which is character 160, so the preview ends in a space and `yz` is lost. The limit counts
    // characters, not bytes: 160 two-byte letters fill 320 bytes.
    for (const auto& c : cases) EXPECT_EQ(history_preview(c.text), c.preview) << c.text;
}

TEST(HistoryRow, BodyEncodesCompactWithOptionalMembersOnlyWhenSet) {
    PersistedTranscriptBody body;
    body.segments.push_back({.start = 0, .end = 1.5f, .text = "hi"});
    // The comparison is on exact text, so member order, the absence of spaces and `0.0` for a
    // whole number are all part of what is checked.
    EXPECT_EQ(encode_persisted_body(body), R"({"segments":[{"start":0.0,"end":1.5,"text":"hi"}]})");
    body.subtitle_cues = body.segments;
    body.timeline_quality = TimelineQuality::NativeApproximate;
    body.timeline_degraded_reason = "r";
    const std::string full = encode_persisted_body(body);
    EXPECT_EQ(full, R"({"segments":[{"start":0.0,"end":1.5,"text":"hi"}],"subtitle_cues":[{"start":0.0,"end":1.5,"text":"hi"}],)"
                    R"("timeline_quality":"native_approximate","timeline_degraded_reason":"r"})");
    // Decoding must give back an equal body, so no member may be lost on the way through the
    // stored form.
    EXPECT_EQ(decode_persisted_body(full), body);
}

}  // namespace
}  // namespace vestral::history
