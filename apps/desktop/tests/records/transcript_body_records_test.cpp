/*
 * Pins how a transcript body is read from JSON and written back, including the exact error text
 * and column of each refusal. A table pairs each input with either its rewritten text or its
 * error, and a second test looks at the decoded words directly.
 */
#include "records/transcript_body_records.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

// Null is not treated alike everywhere: a null timeline quality is accepted and written back as
// null, a null speaker or confidence is accepted and its key dropped, and a null list is refused.
TEST(TranscriptBodyText, DefaultsOptionalsAndRefusals) {
    const std::string only_text =
        R"({"text":"hi","segments":[],"subtitle_cues":[],"timeline_quality":null,"timeline_degraded_reason":null})";
    // Columns count from 1 and show where reading stopped. A missing field is noticed at the
    // closing brace of its own object: the segment without a start ends at column 44, though the
    // whole text runs on to 46. An array may stand for the object, but only with all five
    // elements, nulls included. The quality may also come as an object with the variant as its key
    // and null as its value; it is written back as a plain string.
    check_texts<TranscriptBody>({
        {R"({"text":"hi"})", only_text},
        {R"({"text":"hi","timeline_quality":null,"extra":{"x":[1]}})", only_text},
        // Integer times read as floats; a null speaker is no speaker.
        {R"({"text":"a b","segments":[{"start":1,"end":2,"text":"a b","speaker":null}],"timeline_quality":"forced_aligned"})",
         R"({"text":"a b","segments":[{"start":1.0,"end":2.0,"text":"a b"}],"subtitle_cues":[],)"
         R"("timeline_quality":"forced_aligned","timeline_degraded_reason":null})"},
        {R"({"text":"a","subtitle_cues":[{"start":0.5,"end":1.25,"text":"a","speaker_label":"S1",)"
         R"("words":[{"word":"a","start":0.5,"end":1},{"word":"b","start":1,"end":1.25,"confidence":null}]}],)"
         R"("timeline_quality":{"native_reliable":null},"timeline_degraded_reason":"vad"})",
         R"({"text":"a","segments":[],"subtitle_cues":[{"start":0.5,"end":1.25,"text":"a","speaker_label":"S1",)"
         R"("words":[{"word":"a","start":0.5,"end":1.0},{"word":"b","start":1.0,"end":1.25}]}],)"
         R"("timeline_quality":"native_reliable","timeline_degraded_reason":"vad"})"},
        {R"({"segments":[]})", "missing field `text` at line 1 column 15"},
        {R"({"text":"a","segments":[{"end":2,"text":"a"}]})", "missing field `start` at line 1 column 44"},
        {R"({"text":"a","segments":[{"start":0,"end":1,"text":"a","words":[{"start":0,"end":1}]}]})",
         "missing field `word` at line 1 column 82"},
        {R"({"text":"a","segments":[{"start":0,"end":1,"text":"a","words":null}]})",
         "invalid type: null, expected a sequence at line 1 column 66"},
        {R"({"text":"a","segments":null})", "invalid type: null, expected a sequence at line 1 column 27"},
        {R"({"text":"a","subtitle_cues":null})", "invalid type: null, expected a sequence at line 1 column 32"},
        {R"({"text":"a","timeline_quality":"reliable"})",
         "unknown variant `reliable`, expected one of `native_reliable`, `forced_aligned`, `native_approximate` at line 1 "
         "column 41"},
        {R"({"text":"a","segments":[{"start":"0","end":1,"text":"a"}]})",
         "invalid type: string \"0\", expected f32 at line 1 column 36"},
        {R"(["hi",[],[],null,null])", only_text},
        {R"(["a",[],[],null])", "invalid length 4, expected struct TranscriptBody with 5 elements at line 1 column 16"},
        {R"({"text":"a"}{})", "trailing characters at line 1 column 13"},
    });
}

// An absent confidence and a null one both decode to an empty optional, so callers cannot tell
// them apart. The value 0.5 is exact in binary, which lets the float be compared for equality.
TEST(TranscriptBodyText, WordConfidenceOptional) {
    auto body = transcript_body_from_bytes(
        R"({"text":"a","segments":[{"start":0,"end":1,"text":"a","words":[{"word":"a","start":0,"end":1},)"
        R"({"word":"b","start":0,"end":1,"confidence":null},{"word":"c","start":0,"end":1,"confidence":0.5}]}]})");
    ASSERT_TRUE(body) << body.error().to_string();
    const auto& words = body->segments.at(0).words;
    // Stops the test here on a wrong count, since the indexing below is unchecked.
    ASSERT_EQ(words.size(), 3u);
    EXPECT_FALSE(words[0].confidence);
    EXPECT_FALSE(words[1].confidence);
    EXPECT_EQ(words[2].confidence, 0.5f);
}

}  // namespace
}  // namespace vestral::desktop
