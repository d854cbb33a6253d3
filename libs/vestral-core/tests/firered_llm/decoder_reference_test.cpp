// The decoder against the torch Qwen2 reference: the prompt with its speech rows spliced in, then
// 16 teacher-forced steps, each position's logits within f32 tolerance of the reference's.
#include <gtest/gtest.h>

#include "llm_fixture.h"
#include "models/firered_llm/decoder/greedy_decode.h"
#include "packs/runtime_source.h"
#include "test_support.h"

namespace vestral::models::firered_llm {
namespace reference_decoder {
namespace {

// Counts the teacher-forced tokens after the prefill, so the loop below compares 17 rows of
// logits, steps 0 to 16.
constexpr std::uint64_t kSteps = 16;

// Golden tensors store their values as floats, which hold whole numbers exactly up to 2^24, so
// token ids come back unchanged.
std::vector<std::uint32_t> ids_of(const nn::test::GoldenTensor& t) {
    std::vector<std::uint32_t> ids;
    for (float v : t.values) ids.push_back(static_cast<std::uint32_t>(v));
    return ids;
}

TEST(FireRedLlmDecoderReference, PrefillAndTeacherForcedStepsMatchTheTorchQwen2) {
    if (!test::made_folder().ready) GTEST_SKIP() << "torch is not installed";
    testing::TempDir dir;
    // Only the tensors whose names start with "llm." go into the pack, and the decoder's config is
    // read from the fixture's metadata instead of from this file.
    test::write_reference_pack(dir.path() / "llm.gguf", [](const std::string& name) { return name.starts_with("llm."); });
    auto source = ggml_runtime::open_runtime_source(dir.path() / "llm.gguf");
    ASSERT_TRUE(source);
    auto config = read_firered_llm_decoder_config(test::llm_metadata());
    ASSERT_TRUE(config);
    auto runtime = build_firered_llm_decoder_runtime(*source, *config);
    ASSERT_TRUE(runtime) << runtime.error().to_string();

    const auto& ref = test::reference();
    const FireRedLlmPrompt prompt{ids_of(ref["prompt.ids"]), 6, 5};
    const std::vector<std::uint32_t> forced = ids_of(ref["forced.ids"]);
    const auto& expected = ref["forced.logits"].values;
    auto cache = qwen_decoder::build_qwen_host_kv_cache(2, prompt.ids.size() + 511, 2, 8, ggml_runtime::KvElementType::F32, false);
    ASSERT_TRUE(cache) << cache.error();
    FireRedLlmDecodeState state(**runtime, std::move(*cache), prompt, ref["speech.rows"].values);
    for (std::uint64_t step = 0; step <= kSteps; ++step) {
        // The step feeds the first `step` reference tokens, none at step 0, and not the decoder's
        // own picks, so a wrong token at one step cannot change the input of the next.
        const std::span<const std::uint32_t> generated(forced.data(), step);
        auto logits = state.run_decoder_step({prompt.ids, generated, step});
        ASSERT_TRUE(logits) << logits.error().to_string();
        // Row `step` starts at step * kVocab, so the golden tensor must hold 17 * kVocab values.
        const std::span<const float> want(expected.data() + step * test::kVocab, test::kVocab);
        EXPECT_LE(test::relative_error(logits->logits, want), 1e-4) << "step " << step;
    }
}

}  // namespace
}  // namespace reference_decoder
}  // namespace vestral::models::firered_llm
