// The checks before a Qwen3-ASR decode: budget and cache positions, the planned cache against
// them, and the descriptor's block stacks against the built layers.
#include <gtest/gtest.h>

#include "models/qwen/decoder_state_plan.h"
#include "models/qwen/request_checks.h"

namespace vestral::models::qwen {
namespace {

// Audio earns 12 tokens per second, rounded up, plus 32. One second gives 12 + 32 = 44, yet 128 is
// expected, so a lower bound applies, while 8.0625 s gives 96.75, hence 97 + 32 = 129. The context
// left after the prompt caps the result: 1024 - 1023 = 1. The cache needs prompt + budget - 1
// positions, as in 20 + 128 - 1 = 147, because the last token generated is not fed back.
TEST(Qwen3AsrDecodeCapacity, BudgetAndCachePositionsOrTheirRefusal) {
    struct Case {
        std::uint64_t prompt, samples;
        std::uint32_t rate;
        std::uint64_t max_positions, budget, kv;
        // Empty means the case must succeed. With a text set, budget and kv are not read, so their
        // zeros carry no expectation.
        std::string_view error;
    } cases[] = {
        {20, 16000, 16000, 1024, 128, 147, ""},
        {20, 129000, 16000, 1024, 129, 148, ""},  // 8.0625 s: 97 + 32
        {1023, 16000, 16000, 1024, 1, 1023, ""},  // one position left: the cache holds the prompt alone
        {1024, 16000, 16000, 1024, 0, 0, "prompt_tokens=1024 exhausts llm_max_positions=1024"},
        {20, 16000, 0, 1024, 0, 0, "sample_rate_hz must be greater than zero"},
        // 12 tokens per sample at 1 Hz: 2^64 − 4 tokens leave no room for the 32 added.
        {20, UINT64_MAX / 12, 1, 1024, 0, 0, "audio duration token budget overflowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        auto got = qwen3_asr_decode_capacity(c.prompt, c.samples, c.rate, c.max_positions);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->budget, c.budget);
            EXPECT_EQ(got->kv_positions, c.kv);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// Builds a plan of two allocations that differ in their position count alone: the first holds the
// logical span, the second the resident one.
registry::DecoderStatePlan plan_of(std::string_view id, registry::DecoderStateKind kind, std::uint64_t logical, std::uint64_t resident) {
    registry::DecoderStateAllocation a{id, logical, 1024, {}, std::nullopt, kind};
    registry::DecoderStateAllocation b = a;
    b.positions = resident;
    registry::DecoderStatePlan plan;
    plan.planned = registry::PlannedDecoderState{{{a, b}}, {}, {}};
    return plan;
}

// The logical span must equal the measured 147, so a plan with one position too many is refused as
// well. The resident span may be larger but not smaller.
TEST(Qwen3AsrDecodeCapacity, PlannedCacheMustHoldExactlyTheMeasuredPositions) {
    using K = registry::DecoderStateKind;
    const std::string prefix = "qwen3-asr decoder-state capacity contract failed: ";
    // A request with no plan at all is refused with a text of its own, before there is any span to
    // compare.
    EXPECT_EQ(check_qwen3_asr_planned_capacity(nullptr, 147).error().to_string(), prefix + "causal decoder request carries no planned persistent state");
    struct Case {
        std::string_view name;
        registry::DecoderStatePlan plan;
        // The start of the expected text after the shared prefix; the kind case stops in
        // mid-sentence and leaves the rest open.
        std::string error;
    } cases[] = {
        {"fits", plan_of(kQwen3SelfKvState, K::SelfAttentionKv, 147, 300), ""},
        {"one more", plan_of(kQwen3SelfKvState, K::SelfAttentionKv, 148, 300),
         "causal decoder runtime measured 147 KV positions, but the planner proved 148"},
        {"resident short", plan_of(kQwen3SelfKvState, K::SelfAttentionKv, 147, 100), "causal decoder resident KV span 100 does not cover logical span 147"},
        {"zero", plan_of(kQwen3SelfKvState, K::SelfAttentionKv, 0, 100), "causal decoder logical KV span must be positive"},
        {"other state", plan_of("whisper.decoder.self_kv", K::SelfAttentionKv, 147, 300),
         "causal decoder state axis 'qwen3.decoder.self_kv' is invalid: decoder-state plan is missing required allocation 'qwen3.decoder.self_kv'"},
        {"cross kind", plan_of(kQwen3SelfKvState, K::CrossAttentionKv, 147, 300),
         "causal decoder state axis 'qwen3.decoder.self_kv' is invalid: decoder-state allocation 'qwen3.decoder.self_kv' has kind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = check_qwen3_asr_planned_capacity(&c.plan, 147);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().to_string();
            // Success hands back the resident span, 300, and not the 147 positions that were
            // checked.
            EXPECT_EQ(*got, 300u);
        } else {
            ASSERT_FALSE(got);
            // rfind with position 0 can match at the very start alone, so this is a starts-with
            // test.
            EXPECT_EQ(got.error().to_string().rfind(prefix + c.error, 0), 0u) << got.error().to_string();
        }
    }
}

// The first two counts are the descriptor's encoder and decoder layers, the last two the built
// ones: {2, 28, 2, 27} compares 2 with 2 and then 28 with 27.
TEST(Qwen3AsrBlockStacks, DescriptorStacksAgainstTheBuiltLayers) {
    EXPECT_TRUE(check_qwen3_asr_block_stacks({2, 28, 2, 28}));
    auto decoder = check_qwen3_asr_block_stacks({2, 28, 2, 27});
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error().rfind("qwen3-asr decoder block-stack descriptor mismatch: LayerCountMismatch", 0), 0u) << decoder.error();
    EXPECT_NE(decoder.error().find("descriptor_count: 28, family_count: 27"), std::string::npos) << decoder.error();
    // Both stacks disagree here, 3 against 2 and 28 against 27. The encoder's error comes back,
    // which fixes the order of the two checks.
    auto encoder = check_qwen3_asr_block_stacks({3, 28, 2, 27});
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().rfind("qwen3-asr audio-encoder block-stack descriptor mismatch: LayerCountMismatch", 0), 0u) << encoder.error();
    // The counts agree, so the absent declaration alone causes the refusal, and it is reported
    // under the encoder, the stack checked first.
    auto missing = check_qwen3_asr_block_stacks(std::nullopt, {2, 28, 2, 28});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "qwen3-asr audio-encoder block-stack descriptor mismatch: MissingBlockStack { model_architecture: \"qwen3-asr-encoder-decoder\" }");
    // A decoder stack of the wrong kind.
    registry::BlockStackDeclaration wrong{arch::OrchestrationShape::LlmDecoder,
                                          arch::BlockStack{"qwen3-asr.audio.n_layers", "audio.blk", arch::BlockKind::TransformerEncoderLayer},
                                          arch::BlockStack{"qwen3-asr.llm.n_layers", "blk", arch::BlockKind::Seq2SeqDecoderLayer}};
    // The layer counts match again, leaving the decoder's block kind as the one difference.
    auto kind = check_qwen3_asr_block_stacks(wrong, {2, 28, 2, 28});
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error().rfind("qwen3-asr decoder block-stack descriptor mismatch: BlockKindMismatch", 0), 0u) << kind.error();
}

}  // namespace
}  // namespace vestral::models::qwen
