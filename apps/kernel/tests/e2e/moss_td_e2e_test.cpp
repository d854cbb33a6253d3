// From the scripted MOSS transcribe-diarize folder to a speaker-attributed transcript over HTTP,
// with the real kernel executable and curl: import, make default, transcribe a 1 s espeak-ng
// clip. The scripted language model answers "[0.00][S01]hi[1.00]" whatever the audio.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

class MossTdEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    MossTdEndToEnd()
        : ScriptedCheckpointEndToEnd(family_checkpoint_script("moss_td", "scripted")) {}
};

TEST_F(MossTdEndToEnd, TheClipTranscribesToOneSpeakerSegmentOverItsSecond) {
    EXPECT_EQ(expected("hi.wav"), "hi");
    const json::Value segment = one_segment_reply("hi.wav", "hi", 1.0);
    EXPECT_EQ(text_at(segment, "text"), "hi");
    EXPECT_EQ(text_at(segment, "speaker"), "SPEAKER_01");
}

}  // namespace
}  // namespace vestral::kernel
