// The speakers of a diarized transcript named from the Voice ID library, and a run canceled while
// they are named answering canceled, so that its transcript is not recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "diarized_transcription.h"
#include "test_support.h"
#include "voice_id/store.h"

namespace vestral::kernel {
namespace {

// Runs name_speakers over the four pairings of embedder present or null with canceled or not.
// Cancellation must win in both embedder cases: without an embedder there is no one to match, yet
// a canceled run still has to return an error and not a transcript with unnamed speakers.
TEST(SpeakerNaming, ACanceledRunAnswersCanceledWithOrWithoutAnEmbedder) {
    const InstalledSpeakerPack embedder{"wespeaker-resnet", "wespeaker-resnet:0", {}};
    const std::vector<diarization::SpeakerEvidence> speakers = {{"SPEAKER_00", {{1, 0, 0}, {0, 1, 0}}, 5.0}};
    struct Case {
        const InstalledSpeakerPack* embedder;
        bool canceled;
    };
    for (const Case c : {Case{&embedder, false}, Case{&embedder, true}, Case{nullptr, false}, Case{nullptr, true}}) {
        SCOPED_TRACE(::testing::Message() << "embedder " << (c.embedder != nullptr) << ", canceled " << c.canceled);
        vestral::testing::TempDir home;
        KernelState state;
        state.home = home.path();
        FinishedTranscript t;
        // The label has to equal the one in the evidence, since that is what ties a segment to its
        // speaker.
        t.segments.emplace_back().speaker_label = "SPEAKER_00";
        const SpeakerNaming run{std::nullopt, ggml_runtime::new_job_cancel_token()};
        // The token is set before the call, so the outcome does not depend on timing between
        // threads.
        if (c.canceled) ggml_runtime::request_cancel(run.cancel);
        auto named = name_speakers(t, speakers, c.embedder, state, run);
        // An ASSERT, because the branch below reads named.error(), which is undefined when the
        // result holds a value.
        ASSERT_EQ(named.has_value(), !c.canceled);
        if (c.canceled) {
            EXPECT_EQ(named.error().status, 409u);
            EXPECT_EQ(named.error().message, "the transcription was canceled");
            continue;
        }
        EXPECT_TRUE(t.diarized);
        ASSERT_EQ(t.unnamed_speakers.size(), 1u);
        // The home is new and holds no library, so a present embedder finds no match, while a null
        // one gives its own reason.
        EXPECT_EQ(t.unnamed_speakers[0].reason, c.embedder ? "no-match-in-library" : "embedder-unavailable");
    }
}

// A speaker's embedding that is not finite (of a damaged embedder) fails the run in the user's
// terms, with or without a library to compare it with: it is neither a match nor a sign of none.
TEST(SpeakerNaming, AnEmbeddingThatIsNotFiniteFailsTheRun) {
    const InstalledSpeakerPack embedder{"wespeaker-resnet", "wespeaker-resnet:0", {}};
    // Only SPEAKER_01 is bad, and only in one component. SPEAKER_00 is finite and equals Ana's
    // signature below, so one bad voice must fail the whole run and the message must name the
    // right speaker.
    const std::vector<diarization::SpeakerEvidence> speakers = {{"SPEAKER_00", {{1, 0, 0}}, 5.0},
                                                                {"SPEAKER_01", {{std::numeric_limits<float>::quiet_NaN(), 0, 0}}, 5.0}};
    // Ordered comparisons with NaN are false, so a score made from it could look like an ordinary
    // miss. The empty library shows that the check does not rely on there being anything to
    // compare.
    for (const bool enrolled : {false, true}) {
        SCOPED_TRACE(enrolled ? "Ana enrolled" : "empty library");
        vestral::testing::TempDir home;
        if (enrolled) {
            voice_id::NewSample sample;
            sample.capture = {"voice-id-notice-v1", "microphone", "desktop", "microphone", std::nullopt};
            sample.quality = {12.0, 30.0, 0.0, 0.9, "speech 12.0 s >= 10 s"};
            // The signature is filed under the embedder's id, the same id name_speakers is given,
            // so the two vectors belong to one embedding space.
            sample.signatures.push_back({embedder.id, {1, 0, 0}});
            ASSERT_TRUE(voice_id::VoiceIdStore(home.path()).create_person("Ana", std::nullopt, sample, {"k1", "f1", "/v1/voice-id/persons"}));
        }
        KernelState state;
        state.home = home.path();
        FinishedTranscript t;
        t.segments.emplace_back().speaker_label = "SPEAKER_00";
        t.segments.emplace_back().speaker_label = "SPEAKER_01";
        auto named = name_speakers(t, speakers, &embedder, state, {std::nullopt, ggml_runtime::new_job_cancel_token()});
        ASSERT_FALSE(named);
        EXPECT_EQ(named.error().status, 500u);
        EXPECT_EQ(named.error().message,
                  "the speaker-embedding pack wespeaker-resnet may be damaged: the embedding of SPEAKER_01's voice holds values that are not finite "
                  "numbers; install the pack again");
        // The transcript stays unmarked even though SPEAKER_00 could have been named.
        EXPECT_FALSE(t.diarized);
    }
}

// A library that cannot be read names nobody, and does not pass for an empty one.
TEST(SpeakerNaming, AnUnreadableLibraryIsNotSaidToBeEmpty) {
    const InstalledSpeakerPack embedder{"wespeaker-resnet", "wespeaker-resnet:0", {}};
    const std::vector<diarization::SpeakerEvidence> speakers = {{"SPEAKER_00", {{1, 0, 0}}, 5.0}};
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "empty");
        vestral::testing::TempDir home;
        if (damaged) {
            std::filesystem::create_directories(home.path() / "voice-id");
            // The file exists at the library's place but is 4096 letters, so opening it differs
            // from finding none. The folder must be made first, as the home is new.
            vestral::testing::write_bytes(home.path() / "voice-id" / "voice-id.db", std::string(4096, 'x'));
        }
        KernelState state;
        state.home = home.path();
        FinishedTranscript t;
        t.segments.emplace_back().speaker_label = "SPEAKER_00";
        // Unlike an embedding that is not finite, a damaged library does not fail the run.
        ASSERT_TRUE(name_speakers(t, speakers, &embedder, state, {std::nullopt, ggml_runtime::new_job_cancel_token()}));
        ASSERT_EQ(t.unnamed_speakers.size(), 1u);
        EXPECT_EQ(t.unnamed_speakers[0].reason, "no-match-in-library");
        // The reason is the same in both cases, so this field alone tells them apart: true for a
        // library known to be empty, no value when that could not be determined.
        EXPECT_EQ(t.unnamed_speakers[0].library_empty, damaged ? std::nullopt : std::optional(true));
        EXPECT_FALSE(t.segments[0].speaker_person_id);
    }
}

// The library is this computer's: a paired device's transcript names no one in it, nor tells
// whether anyone is in it.
TEST(SpeakerNaming, APairedDeviceLearnsNothingOfTheLibrary) {
    const InstalledSpeakerPack embedder{"wespeaker-resnet", "wespeaker-resnet:0", {}};
    const std::vector<diarization::SpeakerEvidence> speakers = {{"SPEAKER_00", {{1, 0, 0}}, 5.0}};
    for (const bool enrolled : {false, true}) {
        vestral::testing::TempDir home;
        // Stays empty without an enrollment, and is compared only when a name is expected.
        std::string ana;
        if (enrolled) {
            voice_id::NewSample sample;
            sample.capture = {"voice-id-notice-v1", "microphone", "desktop", "microphone", std::nullopt};
            sample.quality = {12.0, 30.0, 0.0, 0.9, "speech 12.0 s >= 10 s"};
            sample.signatures.push_back({embedder.id, {1, 0, 0}});
            auto created = voice_id::VoiceIdStore(home.path()).create_person("Ana", std::nullopt, sample, {"k1", "f1", "/v1/voice-id/persons"});
            ASSERT_TRUE(created) << created.error().text;
            ana = created->person.person_id;
        }
        // Both passes share one home and library, while the state and transcript are new, so only
        // the paired flag can change the result.
        for (const bool paired : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (enrolled ? "Ana enrolled" : "empty library") << (paired ? ", paired device" : ", this computer"));
            KernelState state;
            state.home = home.path();
            FinishedTranscript t;
            t.segments.emplace_back().speaker_label = "SPEAKER_00";
            ASSERT_TRUE(name_speakers(t, speakers, &embedder, state, {std::nullopt, ggml_runtime::new_job_cancel_token(), paired}));
            EXPECT_TRUE(t.diarized);
            EXPECT_EQ(t.segments[0].speaker_label, "SPEAKER_00");
            // True in one of the four combinations: Ana enrolled and the request from this
            // computer.
            const bool named = enrolled && !paired;
            EXPECT_EQ(t.segments[0].speaker_person_id, named ? std::optional(ana) : std::nullopt);
            EXPECT_EQ(t.segments[0].speaker_snapshot_label, named ? std::optional<std::string>("Ana") : std::nullopt);
            // On this computer the count is 0 with Ana enrolled, as the speaker is named, and 1
            // with an empty library. A paired device gets 0 both times, so the count cannot reveal
            // whether anyone is enrolled.
            EXPECT_EQ(t.unnamed_speakers.size(), enrolled || paired ? 0u : 1u);
        }
    }
}

}  // namespace
}  // namespace vestral::kernel
