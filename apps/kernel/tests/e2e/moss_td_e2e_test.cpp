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

TEST_F(MossTdOverfitEndToEnd, ADiarizedClipIsTheModelsSpeakerNamedOnlyWithAnEmbedder) {
    // No speaker pack is installed, and the model diarizes all the same.
    const json::Value caps = curl(port(), {}, "/v1/capabilities").json();
    const json::Value* supported = caps.find("transcription")->find("diarization")->find("supported");
    ASSERT_NE(supported, nullptr);
    EXPECT_TRUE(*supported->as_bool());
    // The family takes no hot words, so neither road offers them.
    for (const char* road : {"transcription", "realtime"}) {
        SCOPED_TRACE(road);
        EXPECT_FALSE(*caps.find(road)->find("phrase_bias")->find("supported")->as_bool());
    }
    Http reply = diarized("overfit/hello.wav");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(text_at(reply.json(), "text"), "hello world");
    EXPECT_EQ(labels_of(reply.json()), std::vector<std::string>{"SPEAKER_01"});
    EXPECT_EQ(unnamed_of(reply.json()), (UnnamedSpeakers{{"SPEAKER_01", "embedder-unavailable"}})) << reply.body;
    const json::Value detail = curl(port(), {}, "/v1/history/" + reply.header("X-Vestral-History-Id").value_or("")).json();
    ASSERT_NE(detail.find("diarization_active"), nullptr);
    EXPECT_TRUE(*detail.find("diarization_active")->as_bool());

    // With an embedder the clip's 1.5 s segment is compared, and found too short to name.
    ASSERT_FALSE(install(kTinyEmbedder).empty());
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
    expect_each_voice_keeps_one_label("chunks/recording.wav", {{"the quick brown fox jumps over the lazy dog", 0.5},
                                                               {"not yet, I still have to check the numbers", 4.33},
                                                               {"then let us look at them together", 61.0}});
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
