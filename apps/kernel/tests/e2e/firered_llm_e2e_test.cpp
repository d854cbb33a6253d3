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
        : ScriptedCheckpointEndToEnd(family_checkpoint_script("firered_llm")) {}
};

TEST_F(FireRedLlmEndToEnd, TheClipTranscribesToTheChainText) {
    Http reply = transcribe("hi.wav", "json");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(text_at(reply.json(), "text"), "hi");
}

}  // namespace
}  // namespace vestral::kernel
