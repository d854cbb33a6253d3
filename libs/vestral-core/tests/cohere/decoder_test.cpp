// The transformer decoder against the torch reference: the prompt step's layer-0 states, then the
// logits of every teacher-forced step, for f32, f16 and q8_0 projections; the step rules it refuses.
#include <algorithm>
#include <cmath>

#include "decoder_fixture.h"
#include <ggml-backend.h>

#include "test_support.h"

namespace vestral::models::cohere {
namespace {

using namespace testing;

std::vector<std::vector<float>> teacher_forced_logits(CohereDecoderRuntime& rt) {
    std::vector<std::uint32_t> prefix = golden_ids("prompt");
    std::vector<std::vector<float>> out;
    for (std::uint32_t next : golden_ids("forced")) {
        auto step = run_cohere_decode_step(rt, prefix, false);
        EXPECT_TRUE(step) << step.error().to_string();
        out.push_back(step ? step->logits : std::vector<float>{});
        prefix.push_back(next);
    }
    auto last = run_cohere_decode_step(rt, prefix, false);
    EXPECT_TRUE(last) << last.error().to_string();
    out.push_back(last ? last->logits : std::vector<float>{});
    return out;
}

TEST(CohereDecoder, PromptStepFollowsTheReferenceStateByState) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.runtime);
    CoherePromptTapValues taps;
    auto step = run_cohere_decode_step(*d.runtime, golden_ids("prompt"), false, &taps);
    ASSERT_TRUE(step) << step.error().to_string();
    ASSERT_EQ(taps.size(), 11u);
    for (std::size_t i = 0; i < taps.size(); ++i) {
        EXPECT_LE(relative_to_largest(taps[i], decoder_goldens()[std::string("tap.") + kCoherePromptTapNames[i]].values), 1e-4)
            << kCoherePromptTapNames[i];
    }
    EXPECT_LE(relative_to_largest(step->logits, decoder_goldens()["tf.0"].values), 1e-4);
    EXPECT_EQ(d.runtime->cached_self_tokens, 9u);
}

TEST(CohereDecoder, TeacherForcedLogitsStayWithinEachStorageTolerance) {
    const std::pair<GgufPackTensorType, double> cases[] = {
        {GgufPackTensorType::F32, 1e-4}, {GgufPackTensorType::F16, 2e-3}, {GgufPackTensorType::Q8_0, 3e-2}};
    for (const auto& [type, tolerance] : cases) {
        for (bool reusable : {true, false}) {
            DecoderUnderTest d;
            build_decoder(d, type, reusable);
            ASSERT_TRUE(d.runtime);
            const auto logits = teacher_forced_logits(*d.runtime);
            for (std::size_t k = 0; k < logits.size(); ++k) {
                EXPECT_LE(relative_to_largest(logits[k], decoder_goldens()["tf." + std::to_string(k)].values), tolerance)
                    << "type " << static_cast<int>(type) << " reusable " << reusable << " step " << k;
            }
        }
    }
}

TEST(CohereDecoder, RecomputingThePrefixEveryStepGivesTheSameLogits) {
    const vestral::testing::ScopedEnv off("VESTRAL_COHERE_DISABLE_INCREMENTAL_SELF_KV", "");
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.runtime);
    const auto logits = teacher_forced_logits(*d.runtime);
    for (std::size_t k = 0; k < logits.size(); ++k) {
        EXPECT_LE(relative_to_largest(logits[k], decoder_goldens()["tf." + std::to_string(k)].values), 1e-4) << "step " << k;
    }
    EXPECT_EQ(d.runtime->cached_self_tokens, 0u);
}

// The reusable graph reads every cache row under the mask, and 0 × NaN is NaN: rows not yet
// written must start as zeros, not as whatever the memory held.
TEST(CohereDecoder, FreshCachePlanesHoldZeros) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.runtime);
    for (const CohereSelfKvCache& kv : d.runtime->arena.self) {
        for (ggml_tensor* plane : {kv.key, kv.value}) {
            std::vector<std::uint16_t> bits(static_cast<std::size_t>(ggml_nelements(plane)), 1);
            ggml_backend_tensor_get(plane, bits.data(), 0, bits.size() * 2);
            EXPECT_TRUE(std::ranges::all_of(bits, [](std::uint16_t b) { return b == 0; }));
        }
    }
}

TEST(CohereDecoder, RefusedStepsLeaveTheRuntimeUsable) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.runtime);
    const auto prompt = golden_ids("prompt");
    ASSERT_TRUE(run_cohere_decode_step(*d.runtime, prompt, false));
    std::vector<std::uint32_t> long_prefix(73, 4), skipped = prompt;
    skipped.insert(skipped.end(), {20, 21});
    std::vector<std::uint32_t> huge = prompt;
    huge.push_back(0x80000000u);
    const std::pair<std::vector<std::uint32_t>, std::string> cases[] = {
        {{}, "decoder token_count must be > 0"},
        {long_prefix, "decoder token_count 73 exceeds max context 72"},
        {skipped, "incremental decoder prefix mismatch: got 11 tokens, expected 9 cached + 1"},
        {huge, "token id 2147483648 does not fit i32"},
    };
    for (const auto& [prefix, text] : cases) {
        auto refused = run_cohere_decode_step(*d.runtime, prefix, false);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().to_string(), "cohere-transcribe decoder graph input is invalid: " + text);
        EXPECT_EQ(d.runtime->cached_self_tokens, 9u);
    }
    auto next = prompt;
    next.push_back(20);
    auto step = run_cohere_decode_step(*d.runtime, next, false);
    ASSERT_TRUE(step) << step.error().to_string();
    EXPECT_LE(relative_to_largest(step->logits, decoder_goldens()["tf.1"].values), 1e-4);
}

TEST(CohereDecoder, CrossCachePopulationRefusesRowsThePlanDoesNotHold) {
    DecoderUnderTest d;
    build_decoder(d, GgufPackTensorType::F32);
    ASSERT_TRUE(d.runtime);
    CohereEncoderRows rows = decoder_rows();
    CohereEncoderRows short_rows = rows;
    short_rows.rows = 12;
    short_rows.values.resize(12 * 48);
    CohereEncoderRows narrow = rows;
    narrow.values.pop_back();
    CohereEncoderRows wide = rows;
    wide.width = 64;
    const std::tuple<std::uint64_t, CohereEncoderRows, std::string> cases[] = {
        {1, rows, "cohere cross-cache slot index 1 out of range for n_seq 1"},
        {0, short_rows, "encoder-decoder CrossAttentionKv logical shape mismatch: planned=13, actual=12"},
        {0, wide, "cross-cache hidden size 64 does not match decoder d_model 48"},
        {0, narrow, "encoder rows length mismatch: got 623, expected 624"},
    };
    for (const auto& [slot, r, text] : cases) {
        auto refused = populate_cohere_cross_cache(*d.runtime, slot, r);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().to_string(), "cohere-transcribe decoder graph input is invalid: " + text);
    }
    ASSERT_TRUE(populate_cohere_cross_cache(*d.runtime, 0, rows));
    auto step = run_cohere_decode_step(*d.runtime, golden_ids("prompt"), false);
    ASSERT_TRUE(step) << step.error().to_string();
    EXPECT_LE(relative_to_largest(step->logits, decoder_goldens()["tf.0"].values), 1e-4);
}

}  // namespace
}  // namespace vestral::models::cohere
