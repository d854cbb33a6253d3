// Speakers matched to the persons of a library by their centroid, and the reasons a speaker stays
// unnamed.
#include <gtest/gtest.h>

#include <limits>

#include "diarization/speaker_matching.h"
#include "test_support.h"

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

// An embedding with a NaN or an infinity (a damaged embedder's) is no voice: the run fails naming
// the speaker, whether or not the speaker spoke alone long enough, and with any library.
TEST(SpeakerMatching, AnEmbeddingThatIsNotFiniteFailsTheRun) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<voice_id::PersonSignature> ann = {{"person_a", "Ann", {1, 0, 0}}};
    struct Case {
        const char* name;
        std::vector<SpeakerEvidence> speakers;
        std::vector<voice_id::PersonSignature> library;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"all of it", {speaker("SPEAKER_00", {{nan, nan, nan}})}, ann, "SPEAKER_00"},
        {"one window of a named speaker's", {speaker("SPEAKER_00", {{1, 0, 0}}), speaker("SPEAKER_01", {{0, 0, 1}, {1, inf, 0}})}, ann, "SPEAKER_01"},
        {"too little alone", {speaker("SPEAKER_00", {{-inf, 0, 0}}, 0.5)}, ann, "SPEAKER_00"},
        {"an empty library", {speaker("SPEAKER_00", {{nan, 1, 0}})}, {}, "SPEAKER_00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = identify_speakers(c.speakers, c.library, kRules, kGoOn);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().kind, IdentifyError::Kind::NotFinite);
        EXPECT_EQ(id.error().detail, c.label);
    }
}

// The library as it is when the names are given: a person deleted while the speakers were
// compared has no part in the result (the speakers are compared again without that person), one
// renamed meanwhile is named as now.
TEST(SpeakerMatching, APersonDeletedOrRenamedWhileComparingIsNamedAsNow) {
    enum class Change { DeleteAnn, RenameAnn, DeleteBo };
    struct Case {
        const char* name;
        Change change;
        std::vector<float> voice;           // the speaker's
        std::optional<std::string> named;  // the speaker's name, none when unnamed
        std::optional<bool> library_empty;
    };
    const Case cases[] = {
        {"Ann deleted", Change::DeleteAnn, {1, 0, 0.1f}, std::nullopt, false},
        {"Ann renamed", Change::RenameAnn, {1, 0, 0.1f}, "Ann B", std::nullopt},
        // Bo, close to the speaker too, kept Ann from a lead until deleted.
        {"Bo deleted", Change::DeleteBo, {0.6f, 0.55f, 0.3f}, "Ann", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir home;
        const voice_id::VoiceIdStore store(home.path());
        const auto enrol = [&](const std::string& name, std::vector<float> v, const std::string& key) {
            voice_id::NewSample sample;
            sample.capture = {"voice-id-notice-v1", "microphone", "desktop", "microphone", std::nullopt};
            sample.quality = {12.0, 30.0, 0.0, 0.9, "speech 12.0 s >= 10 s"};
            sample.signatures.push_back({"space", std::move(v)});
            return store.create_person(name, std::nullopt, sample, {key, "f", "/v1/voice-id/persons"}).value().person.person_id;
        };
        const std::string ann = enrol("Ann", {1, 0, 0}, "k1");
        const std::string bo = enrol("Bo", {0, 1, 0}, "k2");
        const std::vector<SpeakerEvidence> speakers = {speaker("SPEAKER_00", {c.voice})};
        bool changed = false;
        // Asked first once the library was read, before the speaker is compared.
        const auto meanwhile = [&] {
            if (!changed) {
                changed = true;
                const bool done = c.change == Change::RenameAnn ? store.update_person(ann, std::nullopt, "Ann B", std::nullopt).has_value()
                                                                : store.delete_person(c.change == Change::DeleteAnn ? ann : bo, std::nullopt).has_value();
                EXPECT_TRUE(done);
            }
            return true;
        };
        const auto id = identify_in_library(store, "space", speakers, kRules, meanwhile);
        ASSERT_TRUE(id) << id.error().detail;
        ASSERT_EQ(id->persons.size(), 1u);
        EXPECT_EQ(id->persons[0] ? std::optional(id->persons[0]->display_name) : std::nullopt, c.named);
        ASSERT_EQ(id->unnamed.size(), c.named ? 0u : 1u);
        if (!c.named) {
            EXPECT_EQ(id->unnamed.at(0).reason, "no-match-in-library");
            EXPECT_EQ(id->unnamed.at(0).library_empty, c.library_empty);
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
