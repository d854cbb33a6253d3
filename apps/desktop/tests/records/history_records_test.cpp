/*
 * Checks three kinds of history record: the selection of a derived text, the cue used in a store
 * preflight, and the entry view that is written out. The first two are read from JSON and refuse
 * unknown keys, while the view is filled in field by field and compared with its text. They treat
 * absent values differently: the selection writes null, but the cue and the view leave the key
 * out.
 */
#include "records/history_records.h"

#include <cmath>
#include <limits>

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

// Left without its closing brace so that each case can add further keys or just close the object.
const std::string kSelection = R"({"historyId":"h1","historyRevision":2,"storage":"daemon","sourceId":"s1","sourceRevision":3)";

TEST(HistoryRecords, Selection) {
    // Offset and limit may be dropped from the end of an array, so five elements are read like
    // five keys, while four fail with a message that counts all seven. An unknown key is reported
    // ahead of missing ones, as the case holding just extra shows. In the same way the revision -1
    // is reported although storage and the source keys are absent too. The storage name is not
    // checked against a list here: "cloud" is read and written back.
    check_values<HistoryDerivedTextSelection>({
        {kSelection + "}", kSelection + R"(,"offset":null,"limit":null})"},
        {kSelection + R"(,"offset":null,"limit":5})", kSelection + R"(,"offset":null,"limit":5})"},
        {kSelection + R"(,"zzz":1})",
         "unknown field `zzz`, expected one of `historyId`, `historyRevision`, `storage`, `sourceId`, `sourceRevision`, `offset`, "
         "`limit`"},
        {R"({"extra":1})",
         "unknown field `extra`, expected one of `historyId`, `historyRevision`, `storage`, `sourceId`, `sourceRevision`, `offset`, "
         "`limit`"},
        {R"(["h1",2,"daemon","s1",3])", kSelection + R"(,"offset":null,"limit":null})"},
        {R"(["h1",2,"daemon","s1"])", "invalid length 4, expected struct HistoryDerivedTextSelection with 7 elements"},
        {R"(["h1",2,"daemon","s1",3,1,2,3])", "invalid length 8, expected fewer elements in array"},
        {R"({"historyId":"h1","historyRevision":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"historyId":"h1","historyRevision":1.0})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"historyId":"h1","historyRevision":2,"storage":"cloud","sourceId":"s1","sourceRevision":3})",
         R"({"historyId":"h1","historyRevision":2,"storage":"cloud","sourceId":"s1","sourceRevision":3,"offset":null,"limit":null})"},
        {R"({"storage":"daemon"})", "missing field `historyId`"},
        {"7", "invalid type: integer `7`, expected struct HistoryDerivedTextSelection"},
    });
    // An empty array reaches the record reader and fails on its length, unlike an absent key,
    // which fails in the lookup.
    EXPECT_EQ(from_args<HistoryDerivedTextSelection>(R"({"selection":[]})", "derived_text_history_metadata", "selection"),
              "invalid args `selection` for command `derived_text_history_metadata`: invalid length 0, expected struct "
              "HistoryDerivedTextSelection with 7 elements");
    check_round_trip<HistoryDerivedTextSelection>(kSelection + R"(,"offset":10,"limit":128})");
}

// Also left open. The start is the integer 3 on purpose, so the expected texts below can show it
// written as 3.0.
const std::string kCueHead = R"({"id":"c1","sourceCueId":"s1","start":3,"end":4.5,"sourceText":"Hi")";

TEST(HistoryRecords, PreflightCueAndTiming) {
    const std::string bare = R"({"id":"c1","sourceCueId":"s1","start":3.0,"end":4.5,"sourceText":"Hi"})";
    // A timing of null reads the same as no timing, and neither is written back. The start time
    // differs: null there is a type error. A paragraphBreakBefore of false is written, because the
    // key was present; absence and false are separate states. Strictness also holds inside timing,
    // where source is refused. Arrays may stop after the five required places, so five elements
    // pass and four fail.
    check_values<TimedStorePreflightCue>({
        {kCueHead + "}", bare},
        {kCueHead + R"(,"timing":null})", bare},
        {kCueHead + R"(,"timing":{"start":"explicit","end":"explicit"},"paragraphBreakBefore":false})",
         R"({"id":"c1","sourceCueId":"s1","start":3.0,"end":4.5,"sourceText":"Hi","timing":{"start":"explicit","end":"explicit"},)"
         R"("paragraphBreakBefore":false})"},
        {kCueHead + R"(,"timing":{"start":"explicit"}})", "missing field `end`"},
        {kCueHead + R"(,"timing":{"start":"explicit","end":"explicit","source":"x"}})",
         "unknown field `source`, expected `start` or `end`"},
        {kCueHead + R"(,"timing":"explicit"})", R"(invalid type: string "explicit", expected struct TimingPresence)"},
        {kCueHead + R"(,"translatedText":"Hallo"})",
         "unknown field `translatedText`, expected one of `id`, `sourceCueId`, `start`, `end`, `sourceText`, `timing`, "
         "`paragraphBreakBefore`, `speakerLabel`, `personId`, `snapshotLabel`"},
        {R"({"id":"c1","sourceCueId":"s1","start":"3","end":4,"sourceText":"x"})", R"(invalid type: string "3", expected f64)"},
        {R"({"id":"c1","sourceCueId":"s1","start":null,"end":4,"sourceText":"x"})", "invalid type: null, expected f64"},
        {R"({"id":"c1","sourceCueId":"s1","end":4})", "missing field `start`"},
        {R"(["c1","s1",3,4.5,"Hi"])", bare},
        {R"(["c1","s1",3,4.5])", "invalid length 4, expected struct TimedStorePreflightCue with 10 elements"},
        {R"(["c1","s1",3,4.5,"Hi",["explicit","missing"]])",
         R"({"id":"c1","sourceCueId":"s1","start":3.0,"end":4.5,"sourceText":"Hi","timing":{"start":"explicit","end":"missing"}})"},
    });
    // Both places of the timing are required, so unlike the cue around it, it cannot be shortened
    // in array form.
    check_values<TimingPresence>({
        {R"(["explicit"])", "invalid length 1, expected struct TimingPresence with 2 elements"},
        {R"(["explicit","invalid","x"])", "invalid length 3, expected fewer elements in array"},
    });
    // Timing is given as an array here but is written as an object with start and end, so the text
    // changes form while the value stays the same.
    check_round_trip<TimedStorePreflightCue>(kCueHead + R"(,"timing":["explicit","explicit"],"speakerLabel":"A","personId":"p"})");
}

TEST(HistoryRecords, EntryViewLeavesAbsentKeysOut) {
    // Five optional fields stay unset, and their keys must be missing from the text. The format
    // list is not optional in this sense: empty, it is still written as [].
    HistoryEntryView view;
    view.id = "h1";
    view.kind = HistoryEntryKind::Live;
    view.model = "whisper-small";
    view.created_at_unix_seconds = 1700000000;
    view.preview = "Hello";
    view.revision = 4;
    EXPECT_EQ(json::to_text(view),
              R"({"id":"h1","kind":"live","model":"whisper-small","created_at_unix_seconds":1700000000,"formats":[],)"
              R"("preview":"Hello","revision":4})");
    // Keys come out in a fixed order whatever the order of assignment: formats is set last yet
    // stands before preview. Diarization set to false is written, since being set is what counts.
    // The duration 0.1f must print as 0.1 and not with the extra digits of its double value.
    view.source_name = "talk.mp3";
    view.duration_seconds = 0.1f;
    view.output_format = "srt";
    view.diarization_active = false;
    view.provenance = RecordingProvenance::Recorded;
    view.formats = {"text", "srt"};
    EXPECT_EQ(json::to_text(view),
              R"({"id":"h1","kind":"live","model":"whisper-small","created_at_unix_seconds":1700000000,"source_name":"talk.mp3",)"
              R"("duration_seconds":0.1,"output_format":"srt","diarization_active":false,"provenance":"recorded",)"
              R"("formats":["text","srt"],"preview":"Hello","revision":4})");
    // Starting again from a default view shows the defaults, such as the kind "file". JSON has no
    // infinity, so the duration becomes null; the key stays because the field is set, whereas an
    // unset duration has no key at all.
    view = HistoryEntryView{};
    view.duration_seconds = std::numeric_limits<float>::infinity();
    EXPECT_EQ(json::to_text(view),
              R"({"id":"","kind":"file","model":"","created_at_unix_seconds":0,"duration_seconds":null,"formats":[],)"
              R"("preview":"","revision":0})");
    // NaN takes the same path as infinity. Just the fragment is searched for, as the rest of the
    // view has not changed since the check above.
    view.duration_seconds = std::nanf("");
    EXPECT_NE(json::to_text(view).find(R"("duration_seconds":null)"), std::string::npos);
}

}  // namespace
}  // namespace vestral::desktop
