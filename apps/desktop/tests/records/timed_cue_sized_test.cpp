/*
 * Checks the JSON text of cue records byte for byte, then holds the size counters to it: a sized
 * function gets a cue and a nesting depth, and must add exactly the length that the pretty writer
 * produces there. Indentation, escaping and number format must therefore agree on both paths.
 */
#include "records/timed_cue_sized.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace vestral::desktop {
namespace {

// An empty optional leaves its key out, but a label that is present and empty is still written.
// NaN has no JSON form, so it becomes null.
TEST(TimedCues, TimedCuesWriteOnlyPresentMembers) {
    TimedTranslationCue cue{"c1", "s1", 0.0, std::nan(""), "hi", "salut", std::nullopt, false, std::string(), std::nullopt, std::nullopt};
    EXPECT_EQ(json::to_text(cue), R"({"id":"c1","sourceCueId":"s1","start":0.0,"end":null,"sourceText":"hi","translatedText":"salut","paragraphBreakBefore":false,"speakerLabel":""})");
    TimedStorePreflightCue pre{"c1", "s1", 0.00001, 1e16, "a/\u00e9", TimingPresence{"explicit", "explicit"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(json::to_text(pre), R"({"id":"c1","sourceCueId":"s1","start":0.00001,"end":1e+16,"sourceText":"a/é","timing":{"start":"explicit","end":"explicit"}})");
    EXPECT_EQ(json::to_text(pre, json::Style::Pretty).substr(0, 20), "{\n  \"id\": \"c1\",\n  \"s");
}

TEST(TimedCues, SizedTimedCuesCountThePrettyBytesAtTheirDepth) {
    const TimedTranslationCue full{"c1", "s1", 1.5, 2.25, "a\n\"b\"\u0001", "x", TimingPresence{"explicit", "missing"},
                                                 true, "S", "p", "snap"};
    // In a pretty document {"cues": [cue]} the cue sits inside two containers.
    json::Writer w(json::Style::Pretty);
    w.begin_object();
    w.key("cues");
    w.begin_array();
    json::write_to(w, full);
    w.end_array();
    w.end_object();
    const std::string doc = w.str();
    // Searching from the bracket skips the outer object's brace. The cue closes at four spaces and
    // its nested timing object at six, so the pattern cannot match early; 6 covers the newline,
    // the spaces and the brace.
    const auto begin = doc.find('{', doc.find('['));
    const auto end = doc.find("\n    }", begin) + 6;
    SerializedSizeCounter nested;
    ASSERT_TRUE(serialize_timed_translation_cue_sized(full, 2, nested));
    EXPECT_EQ(nested.bytes(), end - begin);

    const TimedStorePreflightCue bare{"c2", "s2", 0.0, 1e-6, "\u00e9", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    SerializedSizeCounter top(10);
    ASSERT_TRUE(serialize_timed_store_preflight_cue_sized(bare, 0, top));
    EXPECT_EQ(top.bytes(), 10 + json::to_text(bare, json::Style::Pretty).size());

    // Only 3 bytes remain below the 64-bit limit, so counting this cue must fail instead of
    // wrapping round.
    SerializedSizeCounter full_counter(UINT64_MAX - 3);
    auto overflow = serialize_timed_store_preflight_cue_sized(bare, 0, full_counter);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().to_string(), "serialized size overflow");
}

}  // namespace
}  // namespace vestral::desktop
