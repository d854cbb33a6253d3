/*
 * Sends one command through the dispatcher harness and compares its whole answer as exact text, so
 * a family added, dropped or reordered fails as surely as a flipped flag.
 */
#include <gtest/gtest.h>

#include "invoke_harness.h"

namespace vestral::dispatch {
namespace {

TEST(WordAnchorRow, AnswersTheEngineTableByCatalogFamily) {
    testing::InvokeHarness h;
    auto out = h.call("native_word_anchor_support", "{}");
    ASSERT_TRUE(out.taken);
    ASSERT_TRUE(out.answer.has_value());
    EXPECT_TRUE(out.answer->ok);
    // True for four families: parakeet, parakeet-tdt, wav2vec2 and whisper.
    EXPECT_EQ(out.answer->json,
              R"({"cohere":false,"dolphin":false,"firered-aed":false,"firered2-llm":false,"funasr-nano":false,)"
              R"("granite-speech":false,"mimo-asr":false,"moonshine":false,"moss-transcribe-diarize":false,)"
              R"("parakeet":true,"parakeet-tdt":true,"qwen":false,"sensevoice":false,"wav2vec2":true,"whisper":true,)"
              R"("xasr-zipformer":false})");
}

}  // namespace
}  // namespace vestral::dispatch
