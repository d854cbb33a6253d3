// From the seeded FireRed AED folder to transcripts over HTTP, with the real kernel executable and
// curl: import, make default, restart on the default's pack, transcribe. The random model says the
// reference text, a clip too short to hold speech gives no text; the overfit model says its clip.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

CheckpointScript aed_script(const char* checkpoint) {
    return {"vestral-firered-aed-checkpoint",
            "firered_aed/make_aed.py",
            {"libs/vestral-core/tests/firered_aed/make_aed.py", "libs/vestral-core/tests/firered_aed/overfit.safetensors", "scripts/vnng.py",
             "scripts/checkpoint_files.py"},
            checkpoint};
}

class FireRedAedEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    FireRedAedEndToEnd() : ScriptedCheckpointEndToEnd(aed_script("")) {}
};

class FireRedAedOverfitEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    FireRedAedOverfitEndToEnd() : ScriptedCheckpointEndToEnd(aed_script("overfit")) {}
};

TEST_F(FireRedAedEndToEnd, TheClipTranscribesToTheReferenceTextAndAClipTooShortForSpeechToNothing) {
    Http reply = transcribe("chirp.wav", "json");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_FALSE(expected("chirp.wav").empty());
    EXPECT_EQ(text_at(reply.json(), "text"), expected("chirp.wav"));
    // 0.05 s is fewer samples than the encoder takes, and shorter than the 100 ms of speech the
    // kernel's speech gate asks of a window: the window is skipped and never reaches the model.
    Http skipped = transcribe("tiny.wav", "json");
    EXPECT_EQ(skipped.status, 200u) << skipped.body;
    EXPECT_EQ(text_at(skipped.json(), "text"), "");
}

TEST_F(FireRedAedOverfitEndToEnd, TheEspeakClipSaysHelloWorld) {
    Http reply = transcribe("overfit/hello.wav", "json");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(text_at(reply.json(), "text"), "hello world");
}

}  // namespace
}  // namespace vestral::kernel
