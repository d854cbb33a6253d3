/*
 * Pins how derived text content and its translation cues are read and written. A record is first
 * read into one wire shape shared by both kinds, where types and unknown keys are checked, and is
 * then judged by the rules of its "kind". The first test covers those rules and the second the
 * cues on their own.
 */
#include "records/derived_text_content.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

// Tail of the unknown-key error, listing the cue's keys in the order its array form uses.
const std::string kCueKeys =
    "one of `id`, `sourceCueId`, `start`, `end`, `sourceText`, `translatedText`, `timing`, `paragraphBreakBefore`, "
    "`speakerLabel`, `personId`, `snapshotLabel`";
// Left open and lacking "cues", so a row can close it or append more keys.
const std::string kTimedHead =
    R"({"kind":"timed_translation","schemaVersion":1,"sourceCueSetId":"cs","timingBasis":"segments",)"
    R"("sourceTimelineQuality":"native_reliable","sourceLanguage":"en","targetLanguage":"de")";

TEST(DerivedTextContent, KindRules) {
    // Null counts as absent, so plain text with null cues passes while an empty list is refused.
    // For a timed translation a "text" is refused before absent keys are looked for, and those are
    // reported one at a time in a fixed order. A short array fills the leading positions: with "c"
    // and "t" as its last values, sourceTimelineQuality is the first one missing.
    check_values<DerivedTextContent>({
        {R"({"kind":"plain_text","text":"Hello"})",
         R"({"kind":"plain_text","text":"Hello"})"},
        {R"({"kind":"plain_text"})", "invalid plain_text content"},
        {R"({"kind":"plain_text","text":"Hi","cues":[]})", "invalid plain_text content"},
        {R"({"kind":"plain_text","text":"Hi","cues":null,"schemaVersion":null})",
         R"({"kind":"plain_text","text":"Hi"})"},
        {R"({"text":"Hello"})", "missing field `kind`"},
        {R"({"kind":"summary"})", "unknown derived text content kind"},
        {R"({"kind":"timed_translation","text":"x"})", "invalid timed_translation content"},
        {R"({"kind":"timed_translation"})", "missing schemaVersion"},
        {R"({"kind":"timed_translation","schemaVersion":1})", "missing sourceCueSetId"},
        {R"({"kind":"timed_translation","schemaVersion":1,"sourceCueSetId":"c"})", "missing timingBasis"},
        {R"(["timed_translation",null,1,"c","t"])", "missing sourceTimelineQuality"},
        {R"(["timed_translation",null,1,"c","t","q"])", "missing sourceLanguage"},
        {R"(["timed_translation",null,1,"c","t","q","en"])", "missing targetLanguage"},
        {kTimedHead + "}", "missing cues"},
        {kTimedHead + R"(,"cues":[]})",
         R"({"kind":"timed_translation","schemaVersion":1,"sourceCueSetId":"cs","timingBasis":"segments",)"
         R"("sourceTimelineQuality":"native_reliable","sourceLanguage":"en","targetLanguage":"de","cues":[]})"},
        {kTimedHead + R"(,"cues":[],"provider":"x"})",
         "unknown field `provider`, expected one of `kind`, `text`, `schemaVersion`, `sourceCueSetId`, `timingBasis`, "
         "`sourceTimelineQuality`, `sourceLanguage`, `targetLanguage`, `cues`"},
        {R"({"kind":"timed_translation","schemaVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"timed_translation","schemaVersion":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"(["plain_text"])", "invalid plain_text content"},
        {"[]", "invalid length 0, expected struct DerivedTextContentWire with 9 elements"},
        {R"("plain_text")", R"(invalid type: string "plain_text", expected struct DerivedTextContentWire)"},
    });
    // The kind's error from text carries the position where the record ended.
    check_texts<DerivedTextContent>({{R"({"kind":"summary"})", "unknown derived text content kind at line 1 column 18"}});
}

TEST(DerivedTextContent, TranslationCues) {
    // The inputs give "start" as 3 and it is written as 3.0, since times are floating point.
    const std::string bare = R"({"id":"c1","sourceCueId":"s1","start":3.0,"end":4.5,"sourceText":"Hi","translatedText":"Hallo"})";
    // "paragraphBreakBefore" is left out when null but kept when false. Keys are visited in sorted
    // order, not as typed: "attempt" sorts before "end" and is reported as unknown, while "zone"
    // sorts after it, so the bad "end" is reported even though "zone" comes first in the text.
    check_values<TimedTranslationCue>({
        {R"({"id":"c1","sourceCueId":"s1","start":3,"end":4.5,"sourceText":"Hi","translatedText":"Hallo"})", bare},
        {R"({"id":"c1","sourceCueId":"s1","start":3,"end":4.5,"sourceText":"Hi","translatedText":"Hallo","paragraphBreakBefore":null})",
         bare},
        {R"(["c1","s1",3,4.5,"Hi","Hallo",null,false])",
         R"({"id":"c1","sourceCueId":"s1","start":3.0,"end":4.5,"sourceText":"Hi","translatedText":"Hallo",)"
         R"("paragraphBreakBefore":false})"},
        {R"(["c1","s1",3,4.5,"Hi"])", "invalid length 5, expected struct TimedTranslationCue with 11 elements"},
        {R"({"id":"c1","sourceCueId":"s1","start":"3","end":4.5,"sourceText":"Hi","translatedText":"x"})",
         R"(invalid type: string "3", expected f64)"},
        {R"({"paragraphBreakBefore":0})", "invalid type: integer `0`, expected a boolean"},
        {R"({"id":"c1","sourceCueId":"s1","start":1,"end":2})", "missing field `sourceText`"},
        {"{}", "missing field `id`"},
        {R"({"attempt":1,"end":"x"})", "unknown field `attempt`, expected " + kCueKeys},
        {R"({"zone":1,"end":"x"})", R"(invalid type: string "x", expected f64)"},
    });
}

}  // namespace
}  // namespace vestral::desktop
