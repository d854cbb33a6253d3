// From the seeded FireRed AED folder to transcripts over HTTP, with the real kernel executable and
// curl: import, make default, restart on the default's pack, transcribe.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

class FireRedAedEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    FireRedAedEndToEnd()
        : ScriptedCheckpointEndToEnd({"vestral-firered-aed-checkpoint", "firered_aed/make_aed.py",
                                      {"libs/vestral-core/tests/firered_aed/make_aed.py", "libs/vestral-core/tests/firered_aed/overfit.safetensors", "scripts/vnng.py",
                                       "scripts/checkpoint_files.py"}}) {}
};

TEST_F(FireRedAedEndToEnd, TheClipTranscribesToTheReferenceText) {
    Http reply = transcribe("chirp.wav", "json");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_FALSE(expected("chirp.wav").empty());
    EXPECT_EQ(text_at(reply.json(), "text"), expected("chirp.wav"));
}

}  // namespace
}  // namespace vestral::kernel
