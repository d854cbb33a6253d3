// Host-side pieces of a decoder step: token checks and the cross-attention profile.
#include <gtest/gtest.h>

#include <cmath>

#include "models/whisper/decoder_step_host.h"

namespace vestral::models::whisper {
namespace {

TEST(WhisperDecoderHost, PrefixTokenChecksInOrder) {
    const DecoderStepLimits limits{4, 10, 6};
    const std::vector<std::uint32_t> three{1, 2, 3};
    const struct {
        std::vector<std::uint32_t> ids;
        std::uint64_t start;
        std::string error;
    } cases[] = {
        {{}, 0, "decoder_prefix_tokens must be non-empty"},
        {{1, 2, 3, 4, 5}, 0, "decoder_prefix_tokens length 5 exceeds planned token_count 4"},
        {three, ~0ull - 1, "decoder token position range overflows usize"},
        {three, 3, ""},
        {three, 4, "decoder token positions [4, 7) exceed position embedding size 6"},
        {{1, 10}, 0, "decoder_prefix_tokens contains out-of-vocabulary token id"},
    };
    for (const auto& c : cases) {
        auto ok = check_decoder_prefix_tokens(limits, "decoder_prefix_tokens", c.ids, c.start);
        EXPECT_EQ(ok ? std::string() : ok.error().message, c.error);
        EXPECT_TRUE(ok || ok.error().kind == WhisperDecoderGraphError::Kind::InputInvalid);
    }
}

TEST(WhisperDecoderHost, CrossAttentionProfileOfTheLastTokenOverHeads) {
    // frames 2, tokens 2, heads 2: value (f, t, h) at f + 2·(t + 2·h).
    const std::vector<float> weights{9, 9, 1, 3, 9, 9, 3, 1};
    EXPECT_EQ(*reduce_cross_attention_output(weights, 2, 2, 2), (std::vector<float>{0.5f, 0.5f}));
    const std::vector<float> zero_last{9, 9, 0, 0, 9, 9, 0, 0};
    EXPECT_EQ(*reduce_cross_attention_output(zero_last, 2, 2, 2), (std::vector<float>{0, 0})) << "a zero sum stays unnormalised";
    const struct {
        std::vector<float> weights;
        std::uint64_t frames, tokens, heads;
        std::string error;
    } refusals[] = {
        {{}, 0, 1, 1, "decoder cross-attention output has an empty dimension"},
        {{1, 2, 3}, 2, 1, 1, "decoder cross-attention output length mismatch: got 3, expected 2"},
        {{INFINITY, 1}, 2, 1, 1, "decoder cross-attention output contains non-finite values"},
    };
    for (const auto& r : refusals) EXPECT_EQ(reduce_cross_attention_output(r.weights, r.frames, r.tokens, r.heads).error().message, r.error);
}

}  // namespace
}  // namespace vestral::models::whisper
