// From a seeded Zipformer transducer checkpoint folder to a transcript over HTTP, with the real
// kernel executable and curl: import, make default, restart on the default's pack, transcribe.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

class ZipformerEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    ZipformerEndToEnd()
        : ScriptedCheckpointEndToEnd({"vestral-zipformer-checkpoint", "zipformer/make_checkpoint.py",
                                      {"libs/vestral-core/tests/zipformer/make_checkpoint.py", "scripts/vnng.py", "scripts/checkpoint_files.py"}}) {}
};

TEST_F(ZipformerEndToEnd, TheClipTranscribesToTheReferenceText) {
    ASSERT_FALSE(expected("clip.wav").empty());
    Http plain = transcribe("clip.wav", "json");
    ASSERT_EQ(plain.status, 200u) << plain.body;
    EXPECT_EQ(text_at(plain.json(), "text"), expected("clip.wav")) << plain.body;
    Http verbose = transcribe("clip.wav", "verbose_json", {"-F", "timestamp_granularities[]=word"});
    ASSERT_EQ(verbose.status, 200u) << verbose.body;
    EXPECT_EQ(text_at(verbose.json(), "text"), expected("clip.wav"));
}

}  // namespace
}  // namespace vestral::kernel
