// Greedy decoding of the seeded decoder: the reference's tokens, the budget as finish reason 2,
// the end-of-text variant's empty result, the same tokens with the prefix recomputed every step.
#include "decoder_fixture.h"
#include "models/cohere/greedy_decode.h"
#include "test_support.h"

namespace vestral::models::cohere {
namespace {

using namespace testing;

// 64 pieces: "▁w<id>" but for the end-of-text id.
CohereTokenizer word_tokenizer() {
    CohereTokenizer t;
    for (std::uint32_t i = 0; i < 64; ++i) {
        std::string piece = i == kDecoderEot ? "<|endoftext|>" : "\xE2\x96\x81w" + std::to_string(i);
        t.token_map[piece] = i;
        t.id_table.push_back(std::move(piece));
    }
    return t;
}

std::string words_of(const std::vector<std::uint32_t>& ids) {
    std::string out;
    for (std::uint32_t id : ids) out += (out.empty() ? "w" : " w") + std::to_string(id);
    return out;
}

CohereDecodeResult decode(CohereDecoderRuntime& rt, bool word_timestamps = false) {
    const auto prompt = golden_ids("prompt");
    auto result = cohere_greedy_decode(rt, word_tokenizer(), {prompt, kDecoderEot, word_timestamps, 2.0f}, decoder_rows(), {});
    EXPECT_TRUE(result) << result.error().to_string();
    return result ? *result : CohereDecodeResult{};
}

TEST(CohereGreedyDecode, TokensEqualTheReferenceWhereItsMarginsAreClear) {
    const auto& margins = decoder_goldens()["margins"].values;
    ASSERT_TRUE(std::ranges::all_of(margins, [](float m) { return m > 2 * 3e-2; }));
    for (auto type : {GgufPackTensorType::F32, GgufPackTensorType::F16, GgufPackTensorType::Q8_0}) {
        DecoderUnderTest d;
        build_decoder(d, type);
        ASSERT_TRUE(d.runtime);
        const CohereDecodeResult r = decode(*d.runtime, true);
        EXPECT_EQ(r.tokens, golden_ids("greedy")) << static_cast<int>(type);
        EXPECT_EQ(r.text, words_of(golden_ids("greedy")));
        EXPECT_EQ(r.finish_reason, 0);
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].text, r.text);
        EXPECT_EQ(r.segments[0].end, 2.0f);
        EXPECT_EQ(r.segments[0].words.size(), r.tokens.size());
    }
}

TEST(CohereGreedyDecode, RecomputedPrefixGivesTheSameTokens) {
    const vestral::testing::ScopedEnv off("VESTRAL_COHERE_DISABLE_INCREMENTAL_SELF_KV", "");
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.runtime);
    EXPECT_EQ(decode(*d.runtime).tokens, golden_ids("greedy"));
}

TEST(CohereGreedyDecode, TheBudgetEndsTheDecodeWithFinishReasonTwo) {
    const vestral::testing::ScopedEnv budget("VESTRAL_COHERE_MAX_GENERATED_TOKENS_OVERRIDE", "2");
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.runtime);
    // The plan covers the prompt and the lowered budget.
    ASSERT_TRUE(check_cohere_decoder_resident_capacity(*d.runtime, decoder_plan(10)));
    const CohereDecodeResult r = decode(*d.runtime);
    auto expected = golden_ids("greedy");
    expected.resize(2);
    EXPECT_EQ(r.tokens, expected);
    EXPECT_EQ(r.text, words_of(expected));
    EXPECT_EQ(r.finish_reason, kCohereFinishedOnBudget);
}

TEST(CohereGreedyDecode, EndOfTextFirstGivesAnEmptyResult) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32, true, [](const std::string& name, std::vector<float>& values) {
        if (name == "dec.head.bias") values[kDecoderEot] += 50;
    });
    ASSERT_TRUE(d.runtime);
    const CohereDecodeResult r = decode(*d.runtime, true);
    EXPECT_TRUE(r.tokens.empty());
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.finish_reason, 0);
    EXPECT_TRUE(r.segments.empty());
}

TEST(CohereGreedyDecode, APlanOtherThanTheScheduleIsRefused) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.runtime);
    ASSERT_TRUE(check_cohere_decoder_resident_capacity(*d.runtime, decoder_plan(71)));
    const auto prompt = golden_ids("prompt");
    auto refused = cohere_greedy_decode(*d.runtime, word_tokenizer(), {prompt, kDecoderEot}, decoder_rows(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "cohere-transcribe decoder graph input is invalid: encoder-decoder SelfAttentionKv logical shape "
                                           "mismatch: planned=71, actual=72");
}

}  // namespace
}  // namespace vestral::models::cohere
