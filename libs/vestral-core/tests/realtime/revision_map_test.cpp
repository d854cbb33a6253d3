/*
 * Feeds transcript updates through track_transcript_revision and checks which event, if one
 * results, each of them leads to. The map remembers what a segment has published, and the decision
 * rests on that state, so the order of the calls matters. Once a final is out, the caller hands
 * its event id back through remember_final_event_id, and a later correction points at that id. The
 * last test covers build_realtime_event, which numbers events from a context it advances.
 */
#include "realtime/revision_map.h"

#include <gtest/gtest.h>

namespace vestral::realtime {
namespace {

// Utterance and segment ids are fixed, so successive updates describe one segment unless the
// caller changes segment_id.
TranscriptUpdate transcript(std::string text, uint64_t revision, std::optional<std::string> language = std::nullopt) {
    TranscriptUpdate t;
    t.utterance_id = "utt_a";
    t.segment_id = "seg_a";
    t.text = std::move(text);
    t.revision = revision;
    t.language = std::move(language);
    return t;
}

std::string decision(const std::optional<RealtimeEventPayload>& payload) {
    return payload ? std::string(realtime_event_type(*payload)) : "none";
}

TEST(TranscriptRevisionMap, DecidesEachTranscriptAgainstWhatTheSegmentPublished) {
    struct Step {
        std::string text;
        uint64_t revision;
        bool final;
        std::string expected;
    };
    const Step steps[] = {
        {"hel", 1, false, "transcript.partial"},
        {"hel", 1, false, "none"},  // same key and revision
        {"hello", 1, true, "transcript.final"},
        {"hello", 1, true, "none"},
        {"hello", 3, true, "none"},  // higher revision, same text
        {"hello!", 4, true, "transcript.revision"},
        {"older", 3, true, "none"},
    };
    // One map serves the whole table, so a step is judged against those before it. After the final
    // "hello" at revision 1, the same text at revision 3 gives nothing, "hello!" at revision 4 is
    // a correction, and "older" at revision 3 comes too late.
    TranscriptRevisionMap map;
    for (const auto& step : steps) {
        EXPECT_EQ(decision(track_transcript_revision(map, transcript(step.text, step.revision), step.final)), step.expected)
            << step.text << " r" << step.revision;
        if (step.expected == "transcript.final") remember_final_event_id(map, "utt_a", "seg_a", step.revision, "evt_7");
    }
}

TEST(TranscriptRevisionMap, RevisionPointsAtTheFinalItCorrects) {
    TranscriptRevisionMap map;
    ASSERT_TRUE(track_transcript_revision(map, transcript("hello", 2, "en"), true));
    // The final has revision 2, so an id offered for revision 1 must not be attached to it.
    remember_final_event_id(map, "utt_a", "seg_a", 1, "evt_wrong_revision");
    remember_final_event_id(map, "utt_a", "seg_a", 2, "evt_4");
    // This update names no language, yet the correction reports "en", which the segment kept from
    // its final.
    const auto revised = track_transcript_revision(map, transcript("hello there", 5), true);
    ASSERT_TRUE(revised);
    const auto& revision = std::get<TranscriptRevision>(*revised);
    EXPECT_EQ(revision.revises_event_id, "evt_4");
    EXPECT_EQ(revision.reason, "post_final_correction");
    EXPECT_EQ(revision.attribution.language, "en");
    EXPECT_EQ(revision.text, "hello there");
}

TEST(TranscriptRevisionMap, MissingOptionalTextsComeFromTheSegment) {
    TranscriptRevisionMap map;
    ASSERT_TRUE(track_transcript_revision(map, transcript("a", 1, "de"), false));
    const auto next = track_transcript_revision(map, transcript("ab", 2), false);
    ASSERT_TRUE(next);
    EXPECT_EQ(std::get<TranscriptPayload>(*next).transcript.language, "de");
}

// A day of segments: each is published, finalised and now and then corrected, and the map keeps
// the current segment alone; a segment that never became final is kept.
TEST(TranscriptRevisionMap, ASegmentsFinalIsDroppedWhenTheNextSegmentStarts) {
    TranscriptRevisionMap map;
    auto of_segment = [](uint64_t segment, std::string text, uint64_t revision) {
        TranscriptUpdate t = transcript(std::move(text), revision);
        t.segment_id = "seg_" + std::to_string(segment);
        return t;
    };
    uint64_t revision = 1;
    for (uint64_t segment = 0; segment < 10'000; ++segment) {
        const std::string at = "segment " + std::to_string(segment);
        ASSERT_EQ(decision(track_transcript_revision(map, of_segment(segment, "a", revision++), false)), "transcript.partial") << at;
        ASSERT_EQ(decision(track_transcript_revision(map, of_segment(segment, "ab", revision++), true)), "transcript.final") << at;
        // Segments 0, 7, 14 and so on also get a correction, so the drop is tried after plain
        // finals and after corrected ones.
        if (segment % 7 == 0) {
            ASSERT_EQ(decision(track_transcript_revision(map, of_segment(segment, "abc", revision++), true)), "transcript.revision") << at;
        }
        // Starting a segment removes the finalised one before it; otherwise the map would grow by
        // an entry per segment.
        ASSERT_EQ(map.size(), 1u) << at;
    }
    ASSERT_EQ(decision(track_transcript_revision(map, of_segment(10'000, "a", revision), false)), "transcript.partial");
    ASSERT_EQ(decision(track_transcript_revision(map, of_segment(10'001, "b", revision + 1), false)), "transcript.partial");
    // Repeating the update shows that the entry survived: had segment 10001 pushed it out, the
    // answer would be "transcript.partial" again.
    EXPECT_EQ(decision(track_transcript_revision(map, of_segment(10'000, "a", revision), false)), "none");
    EXPECT_EQ(map.size(), 2u);
}

TEST(RealtimeEvent, SeqAndEventIdAdvanceTogether) {
    RealtimeEventContext context{"s", "tag", std::nullopt, 1, 1};
    const auto first = build_realtime_event(context, AudioInputChanged{}, "t1");
    // The context is reused, so the numbers go on from the first event. Giving a stop reason is
    // what turns the type from started to stopped.
    const auto second = build_realtime_event(context, AudioInputChanged{"input_finished"}, "t2");
    EXPECT_EQ(first.event_id, "evt_1");
    EXPECT_EQ(first.seq, 1u);
    EXPECT_EQ(first.type, "audio.input.started");
    EXPECT_EQ(first.first_tag, "tag");
    EXPECT_EQ(second.event_id, "evt_2");
    EXPECT_EQ(second.seq, 2u);
    EXPECT_EQ(second.type, "audio.input.stopped");
}

}  // namespace
}  // namespace vestral::realtime
