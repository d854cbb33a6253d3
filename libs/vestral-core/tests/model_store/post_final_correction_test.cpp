/*
 * Checks how build_post_final_correction combines a transcript update with the state retained from
 * the final it corrects. The two helpers build the inputs, and the call returns a pair: the
 * revision, and the retained state that the next correction starts from. Attribution values from
 * the update win in both results, while the event id merges one way for the revision and the other
 * way for the retained state.
 */
#include "realtime/post_final_correction.h"

#include <gtest/gtest.h>

namespace vestral::realtime {
namespace {

using Opt = std::optional<std::string>;

TranscriptUpdate update_with(Opt speaker, Opt revises) {
    TranscriptUpdate u;
    u.utterance_id = "u1";
    u.segment_id = "s1";
    u.text = "corrected text";
    u.words = {config::WordTimestamp{"corrected", 0.1f, 0.5f, 0.9f}};
    u.speaker = std::move(speaker);
    u.revises_event_id = std::move(revises);
    u.revision = 7;
    u.start_ms = 100;
    u.end_ms = 900;
    return u;
}

RetainedCorrectionTexts retained_with(Opt final_event_id) {
    // SegmentAttribution is filled by position: the speaker is second and its label third, which
    // the override test below depends on.
    return {std::move(final_event_id), SegmentAttribution{"en", "spk0", "Speaker 1", "person-9", "Ann"}};
}

TEST(PostFinalCorrection, MovesTheUpdateAndMarksTheRevisionFinal) {
    auto [revision, retained] = build_post_final_correction(update_with(std::nullopt, std::nullopt), retained_with("evt-final"));
    EXPECT_EQ(revision.utterance_id, "u1");
    EXPECT_EQ(revision.segment_id, "s1");
    EXPECT_EQ(revision.text, "corrected text");
    EXPECT_EQ(revision.reason, "post_final_correction");
    ASSERT_EQ(revision.words.size(), 1u);
    EXPECT_EQ(revision.words[0].word, "corrected");
    EXPECT_EQ(revision.revision, 7u);
    EXPECT_EQ(revision.start_ms, 100u);
    EXPECT_EQ(revision.end_ms, 900u);
    EXPECT_TRUE(revision.is_final);
    // Nothing in the update: every attribution comes from the final, in both results.
    EXPECT_EQ(revision.attribution, retained_with(std::nullopt).attribution);
    EXPECT_EQ(retained.attribution, revision.attribution);
}

TEST(PostFinalCorrection, UpdateValuesReplaceRetainedOnesEvenWhenEmpty) {
    TranscriptUpdate update = update_with("spk1", std::nullopt);
    // An empty label counts as present and replaces "Speaker 1", whereas a label never set keeps
    // it, as the first test shows. A merge that tested for emptiness would pair the new "spk1"
    // with the old speaker's label.
    update.speaker_label = "";
    auto [revision, retained] = build_post_final_correction(std::move(update), retained_with("evt-final"));
    const SegmentAttribution expected{"en", "spk1", "", "person-9", "Ann"};
    EXPECT_EQ(revision.attribution, expected);
    EXPECT_EQ(retained.attribution, expected);
}

TEST(PostFinalCorrection, EventIdentifiersMergeInOppositeDirections) {
    struct Case {
        Opt retained_final, update_revises, revision_names, retained_after;
    };
    // The revision prefers the update's id and the retained state prefers its own. With "A"
    // retained and "B" in the update, the revision names "B" but the state stays "A"; each falls
    // back to the other source when its own is unset.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"A", std::nullopt, "A", "A"},
        {"A", "B", "B", "A"},
        {std::nullopt, "B", "B", "B"},
    };
    for (const auto& c : cases) {
        auto [revision, retained] =
            build_post_final_correction(update_with(std::nullopt, c.update_revises), retained_with(c.retained_final));
        EXPECT_EQ(revision.revises_event_id, c.revision_names);
        EXPECT_EQ(retained.final_event_id, c.retained_after);
    }
}

TEST(PostFinalCorrection, SuccessiveCorrectionsKeepNamingTheFinal) {
    auto first = build_post_final_correction(update_with(std::nullopt, std::nullopt), retained_with("evt-final"));
    // Chains the calls by handing over the first call's retained state. The move takes that member
    // alone, so first.revision can still be read below.
    auto second = build_post_final_correction(update_with(std::nullopt, std::nullopt), std::move(first.retained));
    EXPECT_EQ(first.revision.revises_event_id, "evt-final");
    EXPECT_EQ(second.revision.revises_event_id, "evt-final");
    EXPECT_EQ(second.retained.final_event_id, "evt-final");
}

}  // namespace
}  // namespace vestral::realtime
