// From a MOSS transcribe-diarize folder to a speaker-attributed transcript over HTTP, with the real
// kernel executable and curl: import, make default, transcribe espeak-ng clips. The scripted
// language model answers "[0.00][S01]hi[1.00]" whatever the audio; the overfit one says each of
// its two clips.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

CheckpointScript moss_script(const char* checkpoint) { return family_checkpoint_script("moss_td", checkpoint); }

class MossTdEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    MossTdEndToEnd() : ScriptedCheckpointEndToEnd(moss_script("scripted")) {}
};

class MossTdOverfitEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    MossTdOverfitEndToEnd() : ScriptedCheckpointEndToEnd(moss_script("overfit")) {}
};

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
