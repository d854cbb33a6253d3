#include <gtest/gtest.h>
#include <functional>

#include "derived_text/timed_track.h"

namespace vestral::derived_text {
namespace {

using desktop::TimedTranslationCue;

constexpr std::string_view kSetId = "cue-set-913218ef5fa700d38e86aa8b5cb091ae0e34234744151f3458ac83d4d3af7ad8";

std::vector<TimedTranslationCue> cues(std::string_view set_id) {
    const std::string prefix = "cue-v1-" + std::string(set_id) + "-cue-";
    TimedTranslationCue first{prefix + "0001", prefix + "0001", 0.0, 1.5, "Hi \"you\"/\x01", "Hallo", std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt};
    TimedTranslationCue second{prefix + "0002", prefix + "0002", 1.5, 2.25, "Bye", "Tschüss", desktop::TimingPresence{"explicit", "explicit"},
                               true, "Ann", std::nullopt, std::nullopt};
    return {first, second};
}

// The text both sides hash; the identifier is its SHA-256 as computed elsewhere.
TEST(TimedTrack, TheCueSetTextAndItsIdentifier) {
    EXPECT_EQ(source_cue_set_text("segments", "forced_aligned", cues(kSetId)).value(),
              R"({"domain":"vestral.timed_translation.source_cue_set","schema_version":1,"timing_basis":"segments",)"
              R"("source_timeline_quality":"forced_aligned","cues":[[0,1500,"Hi \"you\"/\u0001",null,null,false],)"
              R"([1500,2250,"Bye","explicit","explicit",true]]})");
    EXPECT_EQ(compute_source_cue_set_id("segments", "forced_aligned", cues(kSetId)).value(), kSetId);
    auto odd = cues(kSetId);
    odd[0].end = 1.0005;
    EXPECT_EQ(compute_source_cue_set_id("segments", "forced_aligned", odd).error(), "The timed translation end is not canonical milliseconds.");
}

TEST(TimedTrack, ContentRulesInOrder) {
    // The control character makes the first source text non-canonical; use clean texts here.
    auto base = cues(kSetId);
    base[0].source_text = "Hi";
    const std::string set_id = compute_source_cue_set_id("segments", "forced_aligned", base).value();
    auto clean = cues(set_id);
    clean[0].source_text = "Hi";
    const desktop::TimedTranslationContent good{1, set_id, "segments", "forced_aligned", "en", "de", clean};
    EXPECT_TRUE(validate_timed_translation_content(good));
    struct Case {
        std::function<void(desktop::TimedTranslationContent&)> change;
        std::string error;
    };
    const Case cases[] = {
        {[](auto& c) { c.schema_version = 2; }, "The timed translation provenance is invalid."},
        {[](auto& c) { c.source_cue_set_id[9] = 'A'; }, "The timed translation provenance is invalid."},
        {[](auto& c) { c.target_language = "de "; }, "The target language is invalid."},
        {[](auto& c) { c.cues.clear(); }, "The timed translation cue count is invalid."},
        {[](auto& c) { c.cues[1].id.back() = '3'; }, "The timed translation cue ID is invalid."},
        {[](auto& c) { c.cues[1].start = 0.0; c.cues[0].start = 0.5; }, "The timed translation cue timing is invalid."},
        {[](auto& c) { c.cues[0].end = -1; }, "The timed translation end is invalid."},
        {[](auto& c) { c.cues[1].translated_text = ""; }, "The timed translation translated text is invalid."},
        {[](auto& c) { c.cues[1].timing->end = "missing"; }, "The timed translation timing provenance is invalid."},
        {[](auto& c) { c.cues[1].source_text = "Bye!"; }, "The timed translation source cue SHA is invalid."},
    };
    for (const Case& c : cases) {
        auto changed = good;
        c.change(changed);
        EXPECT_EQ(validate_timed_translation_content(changed).error(), c.error);
    }
}

}  // namespace
}  // namespace vestral::derived_text
