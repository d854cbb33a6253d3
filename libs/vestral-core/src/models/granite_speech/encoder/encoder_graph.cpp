/*
 * Runs the speech encoder over one utterance's feature frames and returns the hidden rows, with an
 * optional tap from the middle of the stack. It binds the weights, checks the input size and
 * prepares the attention inputs on the host, then describes the graph in a callback that the
 * one-shot runner executes. Inside the graph, features are projected, passed through the conformer
 * layers and, at one middle layer, corrected by the model's own CTC prediction. Outputs are read
 * back in the order they were registered, so the two places must agree.
 */
#include "models/granite_speech/encoder/encoder_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "models/granite_speech/encoder/conformer_block.h"
#include "nn/graph_run.h"
#include "nn/linear.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;
using EncoderError = GraniteSpeechEncoderError;

namespace {

// Raw handles found through `rt.loaded`; nothing here frees them.
struct EncoderWeights {
    std::vector<GraniteSpeechEncoderLayerWeights> layers;
    ggml_tensor *input_weight, *input_bias, *out_weight, *out_bias, *out_mid_weight, *out_mid_bias;
};

// One resident BatchNorm per layer, then the layers as "encoder.layers.{layer}.{suffix}", then the
// rest; a missing one is named as stored.
std::expected<EncoderWeights, EncoderError> bind_encoder_weights(const GraniteSpeechEncoderRuntime& rt, std::uint64_t layers) {
    EncoderWeights w{};
    FirstFailure<EncoderError> bound;
    // The layer loop indexes `batch_norms` by layer without a bounds check, so the counts have to
    // agree first.
    bound.refuse_if(rt.batch_norms.size() != layers,
                    [&] { return EncoderError::shape(fmt::format("resident BatchNorm layer count is {}, expected {}", rt.batch_norms.size(), layers)); });
    w.layers = bind_loaded_layers<GraniteSpeechEncoderLayerWeights>(bound, rt.loaded.get(), "encoder.layers", layers, kGraniteEncoderLayerSuffixes,
                                                                    &EncoderError::missing);
    const std::pair<ggml_tensor**, const char*> names[] = {{&w.input_weight, "encoder.input_linear.weight"}, {&w.input_bias, "encoder.input_linear.bias"},
                                                           {&w.out_weight, "encoder.out.weight"},           {&w.out_bias, "encoder.out.bias"},
                                                           {&w.out_mid_weight, "encoder.out_mid.weight"},   {&w.out_mid_bias, "encoder.out_mid.bias"}};
    for (auto [slot, name] : names) *slot = bind_loaded(bound, rt.loaded.get(), name, &EncoderError::missing);
    return std::move(bound).result(std::move(w));
}

// The blocks' host inputs: each query-key pair's relative-position index, the mask and the zero
// padding rows.
struct BlockValues {
    std::vector<std::int32_t> distances;
    std::vector<float> mask, zeros;
};

// `c` is the block length, `rem` the number of real frames in a partly filled last block, and
// `pad_values` a count of floats, not rows. The mask stays empty when `rem` is 0.
BlockValues block_values(std::uint64_t c, std::uint64_t blocks, std::uint64_t rem, std::uint64_t max_pos_emb, std::uint64_t pad_values) {
    BlockValues v{std::vector<std::int32_t>(c * c), {}, std::vector<float>(pad_values, 0.0f)};
    for (std::uint64_t i = 0; i < c; ++i) {
        for (std::uint64_t j = 0; j < c; ++j) {
            // Signed arithmetic, since query minus key is often negative. With max_pos_emb 5,
            // query 0 and key 2 give index 3, and query 2 with key 0 gives 7. The indices fit the
            // table's 2 × max_pos_emb + 1 rows as long as C − 1 does not exceed max_pos_emb.
            const auto offset = std::clamp<std::int64_t>(std::int64_t(i) - std::int64_t(j), -std::int64_t(c), std::int64_t(c));
            v.distances[i * c + j] = static_cast<std::int32_t>(std::int64_t(max_pos_emb) + offset);
        }
    }
    // Only the last block hides keys past the remainder; its padded query rows are cropped later.
    if (rem > 0) {
        // Earlier blocks are full, so their masks stay zero. For 450 frames and C = 200 there are
        // 3 blocks with remainder 50, and the last block's mask starts at float 80000.
        v.mask.assign(blocks * c * c, 0.0f);
        float* last = v.mask.data() + (blocks - 1) * c * c;
        for (std::uint64_t i = 0; i < c; ++i) {
            // The lowest finite float, not minus infinity: a padded query hides every key, and a
            // softmax over nothing but minus infinity would give NaN. Here such a row stays finite
            // until it is cropped.
            for (std::uint64_t j = 0; j < c; ++j) last[i * c + j] = (i < rem && j < rem) ? 0.0f : std::numeric_limits<float>::lowest();
        }
    }
    return v;
}

}  // namespace

// Zero-based index of the layer whose output gets the CTC correction: 16 layers give 7, 2 or 3
// give 0, and fewer than 2 give none.
std::optional<std::uint64_t> granite_ctc_residual_layer(std::uint64_t num_layers) {
    if (num_layers < 2) return std::nullopt;
    return num_layers / 2 - 1;
}

std::expected<GraniteSpeechEncoderOutput, EncoderError> run_granite_speech_encoder(GraniteSpeechEncoderRuntime& rt, const GraniteSpeechEncoderMetadata& m,
                                                                        std::span<const float> features, std::uint64_t frames, bool want_mid_tap) {
    FirstFailure<EncoderError> run;
    const EncoderWeights w = run.then([&] { return bind_encoder_weights(rt, m.num_layers); });
    std::uint64_t count = 0;
    run.refuse_if(__builtin_mul_overflow(frames, m.input_dim, &count) || count != features.size(),
                  [&] { return EncoderError::shape(fmt::format("features has {} values, expected {}x{}", features.size(), frames, m.input_dim)); });
    // Needs its own test because zero frames with an empty feature span pass the size check above.
    run.refuse_if(frames == 0, [] { return EncoderError::shape("frames_in must be > 0"); });
    if (!run) return std::move(run).failure();
    // Rounds up to whole blocks: 450 frames with C = 200 give 3 blocks, remainder 50 and a padded
    // length of 600. C is a divisor here, so it must be nonzero.
    const std::uint64_t c = m.context_size, h = m.hidden_dim, blocks = (frames + c - 1) / c, rem = frames % c, tp = blocks * c;

    // Kept outside the callback, which captures it by reference and reads it when the graph is
    // built.
    const BlockValues values = block_values(c, blocks, rem, m.max_pos_emb, tp > frames ? (tp - frames) * h : 0);
    const auto graph = [&](nn::GraphBuilder& b) {
        GraniteBlockInputs in{b.new_tensor(GGML_TYPE_I32, {c * c}, "granite_speech_attn_dists", "weight_alloc_attn_dists"), nullptr, nullptr, frames, blocks};
        // The mask and the padding go together: a nonzero remainder is exactly the case where the
        // padded length exceeds the frame count. Both stay null otherwise, and attention then
        // skips the padding.
        if (rem > 0) in.mask = b.new_tensor(GGML_TYPE_F32, {c, c, 1, blocks}, "granite_speech_attn_mask", "weight_alloc_attn_mask");
        if (!values.zeros.empty()) in.zero_pad = b.new_tensor(GGML_TYPE_F32, {h, tp - frames}, "granite_speech_zero_pad", "weight_alloc_zero_pad");
        ggml_tensor* input = b.new_tensor(GGML_TYPE_F32, {m.input_dim, frames}, "granite_speech_features", "input_alloc");
        b.set_input({in.distances, in.mask, in.zero_pad, input}, "mark_input(features)");
        nn::GraphOnce io{.i32_uploads = {{in.distances, values.distances, "granite_speech_attn_dists", "upload_attn_dists"}}};
        ggml_tensor* x = nn::linear(b, input, w.input_weight, w.input_bias, "input_linear");
        // Puts output_dim first so the matrix can multiply the class probabilities and map them
        // back to hidden_dim.
        ggml_tensor* out_mid = b.reshape_2d(w.out_mid_weight, m.output_dim, m.hidden_dim, "ctc_out_mid_weight_reshape");
        const std::optional<std::uint64_t> ctc_layer = granite_ctc_residual_layer(m.num_layers);
        for (std::uint64_t l = 0; l < w.layers.size(); ++l) {
            x = granite_conformer_block(b, x, in, w.layers[l], rt.batch_norms[l], m);
            // An empty optional compares unequal to every index, so a stack of fewer than two
            // layers has no tap and no residual.
            if (l != ctc_layer) continue;
            if (want_mid_tap) io.outputs.push_back(x);  // read back before the output
            // The softmax runs over the output classes of each frame. The resulting probabilities,
            // not the raw scores, are projected back and added to the hidden rows that the next
            // layer reads.
            ggml_tensor* probs = b.soft_max(nn::linear(b, x, w.out_weight, w.out_bias, "ctc_out"), "ctc_softmax");
            x = b.add(x, nn::linear(b, probs, out_mid, w.out_mid_bias, "ctc_out_mid"), "ctc_residual");
        }
        // Registered after the tap, if there is one, so it is the last output.
        io.outputs.push_back(x);
        if (in.mask != nullptr) io.uploads.push_back({in.mask, values.mask, "granite_speech_attn_mask", "upload_attn_mask"});
        if (in.zero_pad != nullptr) io.uploads.push_back({in.zero_pad, values.zeros, "granite_speech_zero_pad", "upload_zero_pad"});
        io.uploads.push_back({input, features, "granite_speech_features", "upload_features"});
        return io;
    };
    auto computed = run.value([&] { return nn::compute_graph_once(*rt.runner, graph); },
                              [](const nn::GraphOnceError& e) { return EncoderError::ggml(e.stage_label("runner_graph"), e.cause); });
    return std::move(run).result([&] {
        // Repeats the conditions under which the graph registered a tap. Without the layer test, a
        // one-layer encoder asked for a tap would take the final output as the tap. The tap must
        // be read before the `next()` in the return.
        std::vector<float> tap = want_mid_tap && granite_ctc_residual_layer(m.num_layers) ? computed->next() : std::vector<float>{};
        return GraniteSpeechEncoderOutput{std::move(tap), computed->next(), frames, h};
    });
}

}  // namespace vestral::models::granite_speech
