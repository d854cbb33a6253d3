// From the seeded FunASR-Nano folders to transcripts over HTTP, with the real kernel executable
// and curl: import, make default, transcribe. The chain folder says "hi" whatever the audio, in
// json and verbose_json; the folder trained on two espeak-ng clips says each clip's own text.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

CheckpointScript funasr_nano_script(const char* checkpoint) { return family_checkpoint_script("funasr_nano", checkpoint); }

class FunasrNanoEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    FunasrNanoEndToEnd() : ScriptedCheckpointEndToEnd(funasr_nano_script("chain")) {}
};

class FunasrNanoOverfitEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    FunasrNanoOverfitEndToEnd() : ScriptedCheckpointEndToEnd(funasr_nano_script("overfit")) {}
};

TEST_F(FunasrNanoEndToEnd, TheClipTranscribesToHiWithOneSegmentOverItsSecond) {
    EXPECT_EQ(expected("hi.wav"), "hi");
    one_segment_reply("hi.wav", "hi", 1.0);
}

TEST_F(FunasrNanoOverfitEndToEnd, EachEspeakClipSaysItsOwnText) {
    expect_clips_say({{"overfit/hello.wav", "hello world"}, {"overfit/morning.wav", "good morning"}});
}

}  // namespace
}  // namespace vestral::kernel
