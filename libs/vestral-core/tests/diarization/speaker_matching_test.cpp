// Speakers matched to the persons of a library by their centroid, and the reasons a speaker stays
// unnamed.
#include <gtest/gtest.h>

#include "diarization/speaker_matching.h"

namespace vestral::diarization::test {
namespace {

const MatchRules kRules{0.5, 0.1};
const auto kGoOn = [] { return true; };

SpeakerEvidence speaker(std::string label, std::vector<std::vector<float>> embeddings, double alone = 5.0) {
    return {std::move(label), std::move(embeddings), alone};
}

TEST(SpeakerMatching, EachSpeakerIsNamedOrTold) {
    const std::vector<voice_id::PersonSignature> library = {{"person_a", "Ann", {1, 0, 0}}, {"person_b", "Bo", {0, 1, 0}}};
    const std::vector<SpeakerEvidence> speakers = {
        speaker("SPEAKER_00", {{0.9f, 0.1f, 0.1f}, {1, 0.2f, 0}}),          // Ann
        speaker("SPEAKER_01", {{0, 0, 1}}),                                 // nobody
        speaker("SPEAKER_02", {{0.9f, 0.1f, 0}}, 1.44),                     // too little alone
        speaker("SPEAKER_03", {{1, 0, 0.1f}, {0, 1, 0.1f}, {0.5f, 0.5f, 0}}),  // Ann in one window, Bo in another
        speaker("SPEAKER_04", {{0.6f, 0.55f, 0.3f}}),                       // close to both: no lead
    };
    const Identification id = identify_speakers(speakers, library, kRules, kGoOn).value();
    ASSERT_EQ(id.persons.size(), 5u);
    ASSERT_TRUE(id.persons[0]);
    EXPECT_EQ(id.persons[0]->person_id, "person_a");
    EXPECT_EQ(id.persons[0]->display_name, "Ann");
    for (std::size_t s = 1; s < 5; ++s) EXPECT_FALSE(id.persons[s]) << s;
    ASSERT_EQ(id.unnamed.size(), 4u);
    EXPECT_EQ(id.unnamed[0].label, "SPEAKER_01");
    EXPECT_EQ(id.unnamed[0].reason, "no-match-in-library");
    EXPECT_EQ(id.unnamed[0].library_empty, false);
    EXPECT_EQ(id.unnamed[1].reason, "not-enough-speech");
    EXPECT_EQ(id.unnamed[1].seconds, 1.4);
    EXPECT_EQ(id.unnamed[1].required_continuous_seconds, 2.0);
    EXPECT_EQ(id.unnamed[2].reason, "mixed-voices");
    EXPECT_EQ(id.unnamed[3].label, "SPEAKER_04");
    EXPECT_EQ(id.unnamed[3].reason, "no-match-in-library");
}

// A person signed in another width (a library edited by hand) is not compared on the widths both have.
TEST(SpeakerMatching, APersonOfAnotherWidthIsNotCompared) {
    const std::vector<voice_id::PersonSignature> library = {{"person_a", "Ann", {1, 0}}, {"person_b", "Bo", {0, 0, 1}}};
    const Identification id = identify_speakers(std::vector{speaker("SPEAKER_00", {{1, 0, 0.1f}})}, library, kRules, kGoOn).value();
    ASSERT_EQ(id.persons.size(), 1u);
    EXPECT_FALSE(id.persons[0]);
    ASSERT_EQ(id.unnamed.size(), 1u);
    EXPECT_EQ(id.unnamed[0].reason, "no-match-in-library");
}

// A speaker whose centroid matches nobody has each window compared with the whole library: the run
// is asked before each, and stops at the first no.
TEST(SpeakerMatching, AStoppedRunStopsBetweenWindows) {
    const std::vector<voice_id::PersonSignature> library = {{"person_a", "Ann", {1, 0, 0}}, {"person_b", "Bo", {0, 1, 0}}};
    const std::vector<SpeakerEvidence> speakers = {speaker("SPEAKER_00", {{1, 0, 0.1f}, {0, 1, 0.1f}, {1, 0, 0.1f}, {0, 1, 0.1f}})};
    for (const int stop_at : {1, 2, 3, 5, 6}) {
        SCOPED_TRACE(stop_at);
        int asked = 0;
        const auto id = identify_speakers(speakers, library, kRules, [&] { return ++asked < stop_at; });
        EXPECT_EQ(asked, std::min(stop_at, 5));  // the speaker, then each of its four windows
        ASSERT_EQ(id.has_value(), stop_at > 5);
        if (id) {
            EXPECT_EQ(id->unnamed.at(0).reason, "mixed-voices");
        }
    }
}

TEST(SpeakerMatching, AnEmptyLibrarySaysSo) {
    const Identification id = identify_speakers(std::vector{speaker("SPEAKER_00", {{1, 0}})}, {}, kRules, kGoOn).value();
    ASSERT_EQ(id.unnamed.size(), 1u);
    EXPECT_EQ(id.unnamed[0].reason, "no-match-in-library");
    EXPECT_EQ(id.unnamed[0].library_empty, true);
    EXPECT_FALSE(id.unnamed[0].seconds);
}

TEST(SpeakerMatching, WithoutAnEmbedderNoSpeakerIsCompared) {
    const Identification id = unidentified_without_embedder(std::vector{speaker("SPEAKER_01", {}, 0.5), speaker("SPEAKER_02", {{1, 0}})});
    ASSERT_EQ(id.persons.size(), 2u);
    EXPECT_FALSE(id.persons[0]);
    ASSERT_EQ(id.unnamed.size(), 2u);
    for (std::size_t s = 0; s < 2; ++s) {
        EXPECT_EQ(id.unnamed[s].label, s == 0 ? "SPEAKER_01" : "SPEAKER_02");
        EXPECT_EQ(id.unnamed[s].reason, "embedder-unavailable");
        EXPECT_FALSE(id.unnamed[s].seconds);
        EXPECT_FALSE(id.unnamed[s].library_empty);
    }
}

}  // namespace
}  // namespace vestral::diarization::test
