// From the seeded Granite Speech folders to transcripts over HTTP, with the real kernel executable
// and curl: import, make default, transcribe. The chain folder says "hi" whatever the audio; the
// folder trained on two espeak-ng clips says each clip's own text.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

CheckpointScript granite_speech_script(const char* checkpoint) { return family_checkpoint_script("granite_speech", checkpoint); }

class GraniteSpeechEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    GraniteSpeechEndToEnd() : ScriptedCheckpointEndToEnd(granite_speech_script("chain")) {}
};

class GraniteSpeechOverfitEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    GraniteSpeechOverfitEndToEnd() : ScriptedCheckpointEndToEnd(granite_speech_script("overfit")) {}
};

TEST_F(GraniteSpeechEndToEnd, TheClipTranscribesToHiWithOneSegmentOverItsSecond) {
    EXPECT_EQ(expected("hi.wav"), "hi");
    one_segment_reply("hi.wav", "hi", 1.0);
}

// The keywords go into the model's prompt as plain text; one holding the prompt's audio
// placeholder, which would make it two, is the request's fault and refused as such.
TEST_F(GraniteSpeechEndToEnd, AHotWordHoldingTheAudioPlaceholderIsRefused) {
    const struct {
        std::string hotword;
        unsigned status;
        std::string body;
    } rows[] = {
        {"Vestral", 200, R"({"text":"hi"})"},
        {"<|end_of_text|>", 200, R"({"text":"hi"})"},
        {"<|audio|>", 400, R"({"error":{"message":"ggml executor 'granite-speech.ggml-executor.v0' failed for adapter )"
                           R"('ggml-family-granite-speech-runtime-v1': granite-speech hot words cannot hold '<|audio|>', the prompt's audio placeholder"}})"},
        {"a<|audio|>b", 400, R"({"error":{"message":"ggml executor 'granite-speech.ggml-executor.v0' failed for adapter )"
                             R"('ggml-family-granite-speech-runtime-v1': granite-speech hot words cannot hold '<|audio|>', the prompt's audio placeholder"}})"},
    };
    for (const auto& row : rows) {
        Http reply = transcribe("hi.wav", "json", {"--form-string", "hotword=" + row.hotword});
        EXPECT_EQ(reply.status, row.status) << row.hotword << ": " << reply.body;
        EXPECT_EQ(reply.body, row.body) << row.hotword;
    }
}

TEST_F(GraniteSpeechOverfitEndToEnd, EachEspeakClipSaysItsOwnText) {
    expect_clips_say({{"overfit/hello.wav", "hello world"}, {"overfit/morning.wav", "good morning"}});
}

}  // namespace
}  // namespace vestral::kernel
