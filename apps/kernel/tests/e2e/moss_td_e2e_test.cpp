// From a MOSS transcribe-diarize folder to a speaker-attributed transcript over HTTP, with the real
// kernel executable and curl: import, make default, transcribe espeak-ng clips. The scripted
// language model answers "[0.00][S01]hi[1.00]" whatever the audio; the overfit one says each of
// its two clips; the chunks one labels the speakers of a 90 s two-voice recording, invocation by
// invocation. Diarized, the model's own labels are the speakers, linked across invocations and
// named from the Voice ID library through the tiny WeSpeaker embedder when it is installed.
#include <string>
#include <vector>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

CheckpointScript moss_script(const char* checkpoint) { return family_checkpoint_script("moss_td", checkpoint); }

class MossTdEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    MossTdEndToEnd() : ScriptedCheckpointEndToEnd(moss_script("scripted")) {}
};

// A kernel on one of the MOSS checkpoints, asked for its speakers.
class MossTdDiarizing : public ScriptedCheckpointEndToEnd {
protected:
    explicit MossTdDiarizing(const char* checkpoint) : ScriptedCheckpointEndToEnd(moss_script(checkpoint)) {}
    Http diarized(const std::string& file) { return transcribe(file, "verbose_json", {"-F", "diarize=true"}); }
};

class MossTdOverfitEndToEnd : public MossTdDiarizing {
protected:
    MossTdOverfitEndToEnd() : MossTdDiarizing("overfit") {}
};

class MossTdChunksEndToEnd : public MossTdDiarizing {
protected:
    MossTdChunksEndToEnd() : MossTdDiarizing("chunks") {}
};

constexpr const char* kEmbedder = "wespeaker/tiny_embedder.safetensors";

TEST_F(MossTdOverfitEndToEnd, ADiarizedClipIsTheModelsSpeakerNamedOnlyWithAnEmbedder) {
    // No speaker pack is installed, and the model diarizes all the same.
    const json::Value caps = curl(port(), {}, "/v1/capabilities").json();
    const json::Value* supported = caps.find("transcription")->find("diarization")->find("supported");
    ASSERT_NE(supported, nullptr);
    EXPECT_TRUE(*supported->as_bool());
    Http reply = diarized("overfit/hello.wav");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(text_at(reply.json(), "text"), "hello world");
    EXPECT_EQ(labels_of(reply.json()), std::vector<std::string>{"SPEAKER_01"});
    EXPECT_EQ(unnamed_of(reply.json()), (UnnamedSpeakers{{"SPEAKER_01", "embedder-unavailable"}})) << reply.body;
    const json::Value detail = curl(port(), {}, "/v1/history/" + reply.header("X-Vestral-History-Id").value_or("")).json();
    ASSERT_NE(detail.find("diarization_active"), nullptr);
    EXPECT_TRUE(*detail.find("diarization_active")->as_bool());

    // With an embedder the clip's 1.5 s segment is compared, and found too short to name.
    ASSERT_FALSE(install(kEmbedder).empty());
    reply = diarized("overfit/hello.wav");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(unnamed_of(reply.json()), (UnnamedSpeakers{{"SPEAKER_01", "not-enough-speech"}})) << reply.body;
    const json::Value body = reply.json();
    const auto& unnamed = array_at(body, "unnamed_speakers");
    ASSERT_EQ(unnamed.size(), 1u);
    ASSERT_NE(unnamed.front().find("seconds"), nullptr);
    EXPECT_EQ(unnamed.front().find("seconds")->as_number()->to_f64(), 1.5);
}

TEST_F(MossTdChunksEndToEnd, EachVoiceKeepsOneLabelAcrossTheInvocationsAndTheEnrolledOneIsNamed) {
    const std::vector<std::string> texts = {"the quick brown fox jumps over the lazy dog", "not yet, I still have to check the numbers",
                                            "then let us look at them together"};
    const std::vector<double> starts = {0.5, 4.33, 61.0};
    auto said = [&](const Http& reply) {
        const json::Value body = reply.json();
    const auto& segments = array_at(body, "segments");
        ASSERT_EQ(segments.size(), texts.size()) << reply.body;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(text_at(segments[i], "text"), texts[i]) << i;
            EXPECT_NEAR(segments[i].find("start")->as_number()->to_f64(), starts[i], 1e-3) << i;
        }
    };
    // Without an embedder nothing links the second invocation's speaker to the first's.
    Http reply = diarized("chunks/recording.wav");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    said(reply);
    EXPECT_EQ(labels_of(reply.json()), (std::vector<std::string>{"SPEAKER_01", "SPEAKER_02", "SPEAKER_03"}));
    EXPECT_EQ(unnamed_of(reply.json()),
              (UnnamedSpeakers{{"SPEAKER_01", "embedder-unavailable"}, {"SPEAKER_02", "embedder-unavailable"}, {"SPEAKER_03", "embedder-unavailable"}}));

    ASSERT_FALSE(install(kEmbedder).empty());
    const std::filesystem::path speakers = made_folder(speaker_fixtures());
    ASSERT_FALSE(speakers.empty());
    const std::string ann = enrol("Ann", (speakers / "enrol_a.wav").string());
    ASSERT_FALSE(ann.empty());
    reply = diarized("chunks/recording.wav");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    said(reply);
    // The model's [S01] of the second invocation is the first one's [S02].
    EXPECT_EQ(labels_of(reply.json()), (std::vector<std::string>{"SPEAKER_01", "SPEAKER_02", "SPEAKER_02"}));
    const json::Value body = reply.json();
    const auto& segments = array_at(body, "segments");
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(text_at(segments[0], "speaker_person_id"), ann);
    EXPECT_EQ(text_at(segments[0], "speaker_snapshot_label"), "Ann");
    for (std::size_t i : {1u, 2u}) EXPECT_EQ(segments[i].find("speaker_person_id"), nullptr) << i;
    EXPECT_EQ(unnamed_of(reply.json()), (UnnamedSpeakers{{"SPEAKER_02", "no-match-in-library"}})) << reply.body;
}

TEST_F(MossTdOverfitEndToEnd, EachEspeakClipSaysItsOwnText) {
    expect_clips_say({{"overfit/hello.wav", "hello world"}, {"overfit/morning.wav", "good morning"}});
}

TEST_F(MossTdEndToEnd, TheClipTranscribesToOneSpeakerSegmentOverItsSecond) {
    EXPECT_EQ(expected("hi.wav"), "hi");
    const json::Value segment = one_segment_reply("hi.wav", "hi", 1.0);
    EXPECT_EQ(text_at(segment, "text"), "hi");
    EXPECT_EQ(text_at(segment, "speaker"), "SPEAKER_01");
}

}  // namespace
}  // namespace vestral::kernel
