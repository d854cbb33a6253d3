// From a FireRed LLM checkpoint folder (encoder and adapter, the merged Qwen2 and its tokenizer
// folder) to a transcript over HTTP: import, make default, transcribe. The seeded folder's chain
// Qwen2 says "hi" whatever it hears; the overfit folder says each of its two espeak-ng clips.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

CheckpointScript llm_script(const char* checkpoint) { return family_checkpoint_script("firered_llm", checkpoint); }

class FireRedLlmEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    FireRedLlmEndToEnd() : ScriptedCheckpointEndToEnd(llm_script("chain")) {}
};

class FireRedLlmOverfitEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    FireRedLlmOverfitEndToEnd() : ScriptedCheckpointEndToEnd(llm_script("overfit")) {}
};

TEST_F(FireRedLlmOverfitEndToEnd, EachEspeakClipSaysItsOwnText) {
    expect_clips_say({{"overfit/hello.wav", "hello world"}, {"overfit/morning.wav", "good morning"}});
}

TEST_F(FireRedLlmEndToEnd, TheClipTranscribesToTheChainText) {
    Http reply = transcribe("hi.wav", "json");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(text_at(reply.json(), "text"), "hi");
}

}  // namespace
}  // namespace vestral::kernel
