// The greedy decode over the shared Qwen2 decoder on a hand-built chain pack: attention outputs
// and MLP down projections zero, so each position's hidden state is its own token's embedding, and
// the head maps "\n" to "h", "h" to "i" and "i" to <|im_end|>, whatever the speech rows say.
#include <gtest/gtest.h>

#include "llm_fixture.h"
#include "models/firered_llm/decoder/greedy_decode.h"
#include "packs/runtime_source.h"
#include "test_support.h"

namespace vestral::models::firered_llm {
namespace chain_pack {
namespace {

constexpr std::uint64_t kD = 32;
constexpr std::uint32_t kH = 'h', kI = 'i';

std::filesystem::path write_chain_pack(const std::filesystem::path& path, bool looping = false) {
    const auto tensors = test::chain_decoder_tensors(looping);
    test::write_tensors_pack(path, {}, tensors);
    return path;
}

TEST(FireRedLlmDecode, TheChainPackSaysHiWhateverTheSpeechRows) {
    testing::TempDir dir;
    auto source = ggml_runtime::open_runtime_source(write_chain_pack(dir.path() / "chain.gguf"));
    ASSERT_TRUE(source);
    auto config = read_firered_llm_decoder_config(test::llm_metadata());
    ASSERT_TRUE(config);
    auto runtime = build_firered_llm_decoder_runtime(*source, *config);
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    auto tokenizer = materialize_firered_llm_tokenizer(test::llm_metadata());
    ASSERT_TRUE(tokenizer);
    auto prompt = build_firered_llm_prompt(*tokenizer, 3);
    ASSERT_TRUE(prompt);
    std::vector<float> speech(3 * kD);
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = std::sin(float(i));
    for (int request = 0; request < 2; ++request) {
        auto decoded = decode_firered_llm_request(**runtime, *tokenizer, *prompt, speech, prompt->ids.size() + 511, {});
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(decoded->text, "hi");
        EXPECT_EQ(decoded->tokens, (std::vector<std::uint32_t>{kH, kI}));  // the stop id is not kept
        EXPECT_EQ(decoded->stop_reason, decoding::DecodeStopReason::EndToken);
    }
}

// "hihi…" never reaches <|im_end|>: the repeat guard ends it long before the 512-token budget and
// keeps the text before the repeats.
TEST(FireRedLlmDecode, WithoutTheEndMarkTheRepeatGuardStopsTheLoop) {
    testing::TempDir dir;
    auto source = ggml_runtime::open_runtime_source(write_chain_pack(dir.path() / "loop.gguf", true));
    ASSERT_TRUE(source);
    auto runtime = build_firered_llm_decoder_runtime(*source, *read_firered_llm_decoder_config(test::llm_metadata()));
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    auto tokenizer = materialize_firered_llm_tokenizer(test::llm_metadata());
    ASSERT_TRUE(tokenizer);
    auto prompt = build_firered_llm_prompt(*tokenizer, 1);
    ASSERT_TRUE(prompt);
    const std::vector<float> speech(kD, 0.5f);
    auto decoded = decode_firered_llm_request(**runtime, *tokenizer, *prompt, speech, prompt->ids.size() + 511, {});
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->stop_reason, decoding::DecodeStopReason::RepetitionStop);
    EXPECT_LT(decoded->tokens.size(), 512u);
    EXPECT_EQ(decoded->text, "hi");
}

}  // namespace
}  // namespace chain_pack
}  // namespace vestral::models::firered_llm
