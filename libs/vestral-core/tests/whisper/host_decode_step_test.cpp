// Decoder steps without the persistent decoder: host embeddings, the per-request host cache of
// cross-attention keys and values, and the step graph, against the persistent decoder on the
// imported fixture pack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/half_float.h"
#include "compute_fixture.h"
#include "models/whisper/decoder/host_decode_step.h"

namespace vestral::models::whisper {
namespace {

using namespace testing;

// Compares one-shot decoder steps that run from host memory with the persistent decoder, on a
// synthetic encoder output of 1500 frames of 192 values. The tests share tiny_runtime(), wrap its
// decoder in a seam that reads the weights, and pass a HostCrossAttentionCache that the calls fill
// with projected keys and values. One cache belongs to one encoder output: later calls find their
// layers in it, so a test with new input starts with a new cache. The refusal test checks the
// error texts of the step and of the projection beneath it.
constexpr std::uint64_t kHostFrames = 1500, kHostWidth = 192;

// A smooth, deterministic stand-in for an encoder output.
std::vector<float> encoder_hidden() {
    std::vector<float> out(kHostFrames * kHostWidth);
    // The integer division gives the frame number, so it adds a slow drift per frame. 997 is not a
    // multiple of 192, so the fast wave starts at another phase in the next frame. Values stay
    // finite and within 0.5 of zero.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.5f * std::sin(0.37f * static_cast<float>(i % 997) + 0.01f * static_cast<float>(i / kHostWidth));
    return out;
}

ggml_runtime::GraphRunnerOptions cpu_options() { return ggml_runtime::whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu); }

// Indexes b by the length of a, so callers check first that the sizes agree.
float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
    float d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}
float largest_magnitude(const std::vector<float>& a) {
    float m = 0;
    for (float v : a) m = std::max(m, std::fabs(v));
    return m;
}

TEST(WhisperHostDecodeStep, MatchesThePersistentDecoderStepByStep) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const DecoderMaterializationSeam seam(runtime.decoder);
    const std::vector<float> hidden = encoder_hidden();
    WhisperPersistentDecoder persistent = build_decoder(runtime);
    ASSERT_TRUE(persistent.populate_cross_cache(hidden));
    HostCrossAttentionCache cache;
    std::vector<std::uint32_t> sequence{50258, 50259, 50359, 50363};
    // The sequence grows from 4 to 6 tokens. At step 1 it holds five, so the persistent decoder
    // gets the fifth at position 4 while the host step gets all five from position 0.
    for (int step = 0; step < 3; ++step) {
        // The persistent decoder feeds the prompt, then one token at its next position; the host
        // step carries the whole sequence every time.
        auto expected = step == 0 ? persistent.step(sequence, 0, true)
                                  : persistent.step(std::span(sequence).last(1), sequence.size() - 1, true);
        ASSERT_TRUE(expected) << expected.error().to_string();
        auto host = run_whisper_host_decode_step(runtime.binding.decoder, seam, cache, {sequence, 0, hidden, kHostFrames, true}, cpu_options());
        ASSERT_TRUE(host) << host.error().to_string();
        ASSERT_EQ(host->logits.size(), expected->logits.size());
        // Logits have no fixed scale, so the tolerance is a thousandth of the largest expected
        // logit; the attention values below use an absolute one.
        EXPECT_LE(largest_difference(host->logits, expected->logits), 1e-3f * largest_magnitude(expected->logits)) << step;
        ASSERT_EQ(host->cross_attention.size(), kHostFrames);
        ASSERT_EQ(expected->cross_attention.size(), kHostFrames);
        EXPECT_LE(largest_difference(host->cross_attention, expected->cross_attention), 1e-3f) << step;
        const auto pick = std::max_element(expected->logits.begin(), expected->logits.end()) - expected->logits.begin();
        EXPECT_EQ(host->token, static_cast<std::uint32_t>(pick)) << step;
        // Both decoders read from this one sequence, so they go on with the same history even
        // after a token mismatch, which does not stop the loop.
        sequence.push_back(host->token);
    }
    // The count covers all three steps: the second and third added no miss, because the cache
    // lives outside the loop.
    EXPECT_EQ(cache.misses, 2u) << "each of the two layers projected once for the request";
    EXPECT_EQ(cache.layers.size(), 2u);
}

TEST(WhisperHostDecodeStep, CrossCacheHoldsTheProjectedEncoderRowsAsHalves) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const DecoderMaterializationSeam seam(runtime.decoder);
    const WhisperDecoderLayerTensors& layer = runtime.binding.decoder.layers[1];
    const std::vector<float> hidden = encoder_hidden();
    HostCrossAttentionCache cache;
    auto pair = host_cross_attention_layer(cache, seam, layer, kHostWidth, hidden, kHostFrames, cpu_options());
    ASSERT_TRUE(pair) << pair.error().to_string();
    // Value rows recomputed on the host from the stored [input, output] weight and the bias.
    auto weight = seam.f32_values(layer.cross_attn_v_proj_weight.name);
    auto bias = seam.f32_values(layer.cross_attn_v_proj_bias.name);
    ASSERT_TRUE(weight && bias);
    for (std::uint64_t frame : {std::uint64_t{0}, std::uint64_t{777}, kHostFrames - 1}) {
        // Samples outputs 0, 37, 74, 111, 148 and 185 of the first, a middle and the last frame,
        // which would show a wrong stride or a transposed result without recomputing all 288000
        // values.
        for (std::uint64_t o = 0; o < kHostWidth; o += 37) {
            double sum = (*bias)[o];
            // The input index runs fastest in the stored weight, so the row for output o starts at
            // o * 192. The sum is kept in double so that its own rounding does not use up the
            // tolerance.
            for (std::uint64_t i = 0; i < kHostWidth; ++i) sum += static_cast<double>(hidden[frame * kHostWidth + i]) * (*weight)[o * kHostWidth + i];
            const float stored = ggml_runtime::half_to_float((*pair->values)[frame * kHostWidth + o]);
            // Rounding to a half alone costs up to about 0.0005 of the value. The bound is
            // relative above magnitude 1 and absolute below it, where a relative one would become
            // too tight near zero.
            EXPECT_NEAR(stored, sum, 2e-3 * std::max(1.0, std::fabs(sum))) << frame << " " << o;
        }
    }
    // Found again without the encoder output: nothing projected twice.
    auto again = host_cross_attention_layer(cache, seam, layer, kHostWidth, {}, kHostFrames, cpu_options());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->keys, pair->keys);
    EXPECT_EQ(cache.misses, 1u);
}

TEST(WhisperHostDecodeStep, RefusesMissingOrMalformedEncoderOutput) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    const DecoderMaterializationSeam seam(runtime.decoder);
    const std::vector<std::uint32_t> prompt{50258, 50259};
    // One value short: 1500 * 192 is 288000, so the texts below report 287999.
    std::vector<float> short_hidden(kHostFrames * kHostWidth - 1, 0.0f);
    std::vector<float> non_finite(kHostFrames * kHostWidth, 0.0f);
    non_finite[5] = NAN;
    // The last case has two faults, a token outside the vocabulary and a NaN in the encoder
    // output. Expecting the token's text fixes the order: tokens are checked before the encoder
    // values.
    const struct {
        std::vector<std::uint32_t> tokens;
        std::span<const float> hidden;
        std::string error;
    } cases[] = {
        {prompt, {}, "decoder cross-attention cache requested without encoder hidden input"},
        {prompt, short_hidden, "encoder hidden input has 287999 elements but expected 288000 for [1500, 192]"},
        {prompt, non_finite, "encoder_hidden_state contains non-finite values"},
        {{51865}, non_finite, "decoder_prefix_tokens contains out-of-vocabulary token id"},
    };
    for (const auto& c : cases) {
        // A new cache for each case, so that no layer kept from an earlier one can stand in for
        // the refused input.
        HostCrossAttentionCache cache;
        auto out = run_whisper_host_decode_step(runtime.binding.decoder, seam, cache, {c.tokens, 0, c.hidden, kHostFrames, false}, cpu_options());
        ASSERT_FALSE(out) << c.error;
        EXPECT_EQ(out.error().message, c.error);
    }
    // The projection names its own input when handed a short encoder output directly.
    HostCrossAttentionCache cache;
    auto keys = host_cross_attention_layer(cache, seam, runtime.binding.decoder.layers[0], kHostWidth, short_hidden, kHostFrames, cpu_options());
    ASSERT_FALSE(keys);
    // The shape reads [192, 1500] here, width first, while the step's own check above reports the
    // same input as [1500, 192].
    EXPECT_EQ(keys.error().message, "decoder_cross_attn_k_cache input has 287999 elements but expected 288000 for [192, 1500]");
}

}  // namespace
}  // namespace vestral::models::whisper
