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

TEST_F(GraniteSpeechOverfitEndToEnd, EachEspeakClipSaysItsOwnText) {
    expect_clips_say({{"overfit/hello.wav", "hello world"}, {"overfit/morning.wav", "good morning"}});
}

}  // namespace
}  // namespace vestral::kernel
