// From the seeded Granite Speech chain folder to a transcript over HTTP, with the real kernel
// executable and curl: import, make default, transcribe a 1 s clip. The chain decoder says "hi"
// whatever the audio.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

class GraniteSpeechEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    GraniteSpeechEndToEnd()
        : ScriptedCheckpointEndToEnd({"vestral-granite-speech-checkpoint", "granite_speech/make_checkpoint.py",
                                      {"libs/vestral-core/tests/granite_speech/make_checkpoint.py", "libs/vestral-core/tests/qwen_decoder/make_decoder.py",
                                       "scripts/vnng.py", "scripts/checkpoint_files.py"},
                                      "chain"}) {}
};

TEST_F(GraniteSpeechEndToEnd, TheClipTranscribesToHiWithOneSegmentOverItsSecond) {
    EXPECT_EQ(expected("hi.wav"), "hi");
    one_segment_reply("hi.wav", "hi", 1.0);
}

}  // namespace
}  // namespace vestral::kernel
