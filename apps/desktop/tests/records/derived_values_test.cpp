/*
 * Tests the size limit of a timed translation request and the duration derived from transcript
 * segments. The limit is measured on the written JSON rather than on the raw cue text. The
 * duration is the largest usable segment end across two lists, or nothing if neither has one.
 */
#include "records/derived_values.h"

#include <cmath>
#include <limits>

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

TEST(DerivedValues, TimedTranslationPayloadBound) {
    CueTranslationRequest request{"r", 1, "en", "de", {{"c1", ""}}};
    // The size of the JSON around an empty source text. Each plain letter then adds one byte, so
    // filling up with the difference lands exactly on the limit, and one letter more goes over.
    const std::size_t frame = json::to_text(request).size();
    request.cues[0].source_text = std::string(kMaxTimedTranslationPayloadBytes - frame, 'a');
    EXPECT_EQ(json::to_text(request).size(), kMaxTimedTranslationPayloadBytes);
    EXPECT_TRUE(check_timed_translation_payload(request));
    request.cues[0].source_text.push_back('a');
    EXPECT_EQ(check_timed_translation_payload(request).error(), "The timed translation payload is too large.");
    // Escapes count as written: a quote takes two bytes.
    request.cues[0].source_text = std::string((kMaxTimedTranslationPayloadBytes - frame) / 2 + 1, '"');
    EXPECT_FALSE(check_timed_translation_payload(request));
    EXPECT_EQ(json::to_text(CueTranslationRequest{"r", 7, "en", "de", {{"a", "x"}}}),
              R"({"requestId":"r","generation":7,"source":"en","target":"de","cues":[{"id":"a","sourceText":"x"}]})");
}

// Builds segments that all start at 0 and differ just in their end, the value under test.
std::vector<config::Segment> ends(std::initializer_list<float> values) {
    std::vector<config::Segment> out;
    for (float v : values) out.push_back(config::Segment{0, v, "x"});
    return out;
}

TEST(DerivedValues, TranscriptDuration) {
    const float inf = std::numeric_limits<float>::infinity();
    // NaN, negative and infinite ends are skipped, and if nothing is left there is no duration
    // rather than 0.
    EXPECT_FALSE(transcript_duration(ends({std::nanf(""), -1.0f, inf, -inf}), {}));
    EXPECT_FALSE(transcript_duration({}, {}));
    EXPECT_EQ(transcript_duration(ends({1.0f, 2.5f}), ends({3.25f})), 3.25f);
    EXPECT_EQ(transcript_duration(ends({4.0f, 2.5f}), ends({3.25f, inf})), 4.0f);
    // Negative zero counts as a usable end. `0.0f == -0.0f` holds, so the sign bit has to be
    // checked separately.
    auto zero = transcript_duration(ends({-0.0f}), {});
    ASSERT_TRUE(zero);
    EXPECT_TRUE(std::signbit(*zero));
    // With both zeros present the positive one must win. A plain `>` would keep the first, as the
    // two compare equal.
    auto positive_zero = transcript_duration(ends({-0.0f, 0.0f}), {});
    ASSERT_TRUE(positive_zero);
    EXPECT_FALSE(std::signbit(*positive_zero));
}

}  // namespace
}  // namespace vestral::desktop
