// From the seeded FireRed LLM checkpoint folder (encoder and adapter, the merged chain Qwen2 and
// its tokenizer folder) to a transcript over HTTP: import, make default, transcribe.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

class FireRedLlmEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    FireRedLlmEndToEnd()
        : ScriptedCheckpointEndToEnd({"vestral-firered-llm-checkpoint", "firered_llm/make_llm_checkpoint.py",
                                      {"libs/vestral-core/tests/firered_llm/make_llm_checkpoint.py", "scripts/vnng.py", "scripts/checkpoint_files.py",
                                       "libs/vestral-core/tests/firered_aed/make_aed.py"}}) {}
};

TEST_F(FireRedLlmEndToEnd, TheClipTranscribesToTheChainText) {
    Http reply = transcribe("hi.wav", "json");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(text_at(reply.json(), "text"), "hi");
}

}  // namespace
}  // namespace vestral::kernel
