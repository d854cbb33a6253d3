// Greedy decoding of the seeded decoder: the reference's tokens, the budget as finish reason 2,
// the end-of-text variant's empty result, the same tokens with the prefix recomputed every step,
// and a kept runtime's results as a fresh one's.
#include "decoder_fixture.h"
#include "decoding/step_observer.h"
#include "ggml_runtime/job_cancel.h"
#include "models/cohere/greedy_decode.h"
#include "models/cohere/token_budget.h"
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

CohereDecodeResult decode(CohereDecoderRuntime& rt, bool word_timestamps = false, const CohereEncoderRows& rows = decoder_rows()) {
    const auto prompt = golden_ids("prompt");
    auto result = cohere_greedy_decode(rt, word_tokenizer(), {prompt, kDecoderEot, word_timestamps, 2.0f}, rows, {});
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

// A runtime kept from an earlier request gives what a fresh one gives: for rows of fewer frames,
// and after a request cancelled while its step graph was being rebuilt.
TEST(CohereGreedyDecode, AKeptRuntimeDecodesAsAFreshOne) {
    CohereEncoderRows shorter = decoder_rows();
    shorter.rows = 10;
    shorter.values.resize(shorter.rows * shorter.width);
    CohereDecoderPlan plan = decoder_plan(cohere_token_budget(golden_ids("prompt").size(), shorter.rows, kTinyHparams.decoder_max_ctx)->cache_positions);
    plan.cross.logical = shorter.rows;
    DecoderUnderTest fresh, kept;
    build_decoder(fresh, GgufPackTensorType::F32);
    build_decoder(kept, GgufPackTensorType::F32);
    ASSERT_TRUE(fresh.runtime && kept.runtime);
    ASSERT_TRUE(check_cohere_decoder_resident_capacity(*fresh.runtime, plan));
    const CohereDecodeResult want = decode(*fresh.runtime, true, shorter);
    // The frames left out change what the decode is sure of.
    ASSERT_NE(decode(*kept.runtime, true).segments, want.segments);
    ASSERT_TRUE(check_cohere_decoder_resident_capacity(*kept.runtime, plan));
    const CohereDecodeResult got = decode(*kept.runtime, true, shorter);
    EXPECT_EQ(got.tokens, want.tokens);
    EXPECT_EQ(got.segments, want.segments);

    // The cancel lands after the prompt step on the thread's token alone, as one arriving between
    // the loop's check and the step would: the step rebuilds its graph under it.
    {
        const auto cancel = ggml_runtime::new_job_cancel_token();
        const ggml_runtime::JobCancelTokenGuard on_thread(cancel);
        const decoding::ScopedStepObserver after_prompt([&](std::size_t, std::span<const float>, std::uint32_t) { ggml_runtime::request_cancel(cancel); });
        const auto prompt = golden_ids("prompt");
        auto cancelled = cohere_greedy_decode(*kept.runtime, word_tokenizer(), {prompt, kDecoderEot, true, 2.0f}, shorter, {});
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error().to_string(), "cohere-transcribe decoder graph input is invalid: cohere-transcribe greedy decode decoder step failed: "
                                                 "cohere-transcribe decoder graph execution failed: ggml graph compute aborted by cancel request");
    }
    const CohereDecodeResult again = decode(*kept.runtime, true, shorter);
    EXPECT_EQ(again.tokens, want.tokens);
    EXPECT_EQ(again.segments, want.segments);
}

}  // namespace
}  // namespace vestral::models::cohere
