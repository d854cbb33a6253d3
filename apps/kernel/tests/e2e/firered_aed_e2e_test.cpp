// From the seeded FireRed AED folder to transcripts over HTTP, with the real kernel executable and
// curl: import, make default, restart on the default's pack, transcribe. The random model says the
// reference text, a clip too short for the model is refused; the overfit model says its two clips.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

CheckpointScript aed_script(const char* checkpoint) { return family_checkpoint_script("firered_aed", checkpoint); }

class FireRedAedEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    FireRedAedEndToEnd() : ScriptedCheckpointEndToEnd(aed_script("")) {}
};

class FireRedAedOverfitEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    FireRedAedOverfitEndToEnd() : ScriptedCheckpointEndToEnd(aed_script("overfit")) {}
};

TEST_F(FireRedAedEndToEnd, TheClipTranscribesToTheReferenceTextAndAClipTooShortForTheModelIsRefused) {
    Http reply = transcribe("chirp.wav", "json");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_FALSE(expected("chirp.wav").empty());
    EXPECT_EQ(text_at(reply.json(), "text"), expected("chirp.wav"));
    // 0.05 s is fewer samples than the encoder takes: refused by the model's own minimum before the
    // speech check, which would pass it over as holding less than 100 ms of speech.
    Http refused = transcribe("tiny.wav", "json");
    EXPECT_EQ(refused.status, 400u) << refused.body;
    EXPECT_EQ(text_at(*refused.json().find("error"), "message"), "the audio is 50 ms long, shorter than the 85 ms this model needs") << refused.body;
}

// Two clips: one alone would pass a model that says "hello world" whatever reaches its decoder.
TEST_F(FireRedAedOverfitEndToEnd, EachEspeakClipSaysItsOwnText) {
    expect_clips_say({{"overfit/hello.wav", "hello world"}, {"overfit/morning.wav", "good morning"}});
}

}  // namespace
}  // namespace vestral::kernel
