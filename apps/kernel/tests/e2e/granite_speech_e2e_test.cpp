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
    Http verbose = transcribe("hi.wav", "verbose_json");
    ASSERT_EQ(verbose.status, 200u) << verbose.body;
    const json::Value reply = verbose.json();
    EXPECT_EQ(text_at(reply, "text"), "hi");
    const auto* segments = reply.find("segments")->as_array();
    ASSERT_NE(segments, nullptr);
    ASSERT_EQ(segments->size(), 1u);
    EXPECT_EQ(segments->front().find("start")->as_number()->to_f64(), 0.0);
    EXPECT_NEAR(segments->front().find("end")->as_number()->to_f64(), 1.0, 1e-6);
}

}  // namespace
}  // namespace vestral::kernel
