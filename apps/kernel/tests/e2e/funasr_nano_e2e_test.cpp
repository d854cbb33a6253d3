// From the seeded FunASR-Nano chain folder to transcripts over HTTP, with the real kernel
// executable and curl: import, make default, transcribe a 1 s espeak-ng clip in json and
// verbose_json. The chain decoder says "hi" whatever the audio.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

class FunasrNanoEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    FunasrNanoEndToEnd()
        : ScriptedCheckpointEndToEnd({"vestral-funasr-nano-checkpoint", "funasr_nano/make_checkpoint.py",
                                      {"libs/vestral-core/tests/funasr_nano/make_checkpoint.py", "scripts/vnng.py", "scripts/checkpoint_files.py"},
                                      "chain"}) {}
};

TEST_F(FunasrNanoEndToEnd, TheClipTranscribesToHiWithOneSegmentOverItsSecond) {
    EXPECT_EQ(expected("hi.wav"), "hi");
    Http plain = transcribe("hi.wav", "json");
    ASSERT_EQ(plain.status, 200u) << plain.body;
    EXPECT_EQ(text_at(plain.json(), "text"), "hi");

    expect_one_segment("hi.wav", "hi", 1.0);
}

}  // namespace
}  // namespace vestral::kernel
