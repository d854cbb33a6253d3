/*
 * Runs one utterance through the encoder in a graph built for that call. The request is first
 * checked and turned into three host buffers: padded features, relative positions and a key mask.
 * The graph then subsamples, projects and passes the rows through the layers, all of which share
 * one position encoding and one mask. The buffers are uploaded as part of the run, so they stay
 * alive until it returns. The weights and inverse timescales come from the runtime and are not
 * rebuilt.
 */
#include "models/firered_aed/encoder/encoder_graph.h"

#include <array>
#include <limits>

#include "models/firered_aed/encoder/conformer_block.h"
#include "nn/conformer.h"
#include "nn/conv_stem.h"
#include "nn/graph_run.h"
#include "nn/sinusoid.h"

namespace vestral::models::firered_aed {

using namespace ggml_runtime;
using E = FireRedAedEncoderError;

namespace {

// firered_encoder_frames has these six frames folded into its + 3, so the two must change
// together.
constexpr std::uint64_t kPadFrames = 6;

constexpr nn::ConvStemStage kSubsample[2] = {{false, {.s0 = 2, .s1 = 2}, "ggml_conv_2d(subsample_conv1)", "ggml_add(subsample_conv1_bias)",
                                              "ggml_relu(subsample_conv1)", "ggml_reshape_4d(subsample_conv1_bias)"},
                                             {false, {.s0 = 2, .s1 = 2}, "ggml_conv_2d(subsample_conv2)", "ggml_add(subsample_conv2_bias)",
                                              "ggml_relu(subsample_conv2)", "ggml_reshape_4d(subsample_conv2_bias)"}};
constexpr std::array<const char*, 3> kFlatten{"ggml_permute(subsample_flatten)", "ggml_cont(subsample_flatten)", "ggml_reshape_2d(subsample_flatten)"};

// The graph's input values: the features padded at the end, the relative positions and the key
// mask over the subsampled frames past the valid ones.
struct EncoderInputs {
    std::vector<float> padded, positions, mask;
    std::uint64_t padded_frames, frames;
};

// The inputs for `frames` rows of features, or the request's first refusal.
std::expected<EncoderInputs, FireRedAedEncoderError> encoder_inputs(const FireRedConfig& c, std::span<const float> features, std::uint64_t frames) {
    const std::uint64_t dim = c.feature_dim;
    if (frames == 0) return std::unexpected(E::refusal("requires at least one input frame"));
    std::uint64_t count = 0, f_pad = 0;
    const bool sized = !__builtin_mul_overflow(frames, dim, &count) && count == features.size() && !__builtin_add_overflow(frames, kPadFrames, &f_pad);
    // Below 7 frames the unsigned arithmetic for the valid count would wrap: 6 gives (6 − 3) / 2 =
    // 1, then 1 − 2. A feature count or subsampled width that disagrees with the config is
    // reported as an overflow too.
    if (!sized || dim < 7 || frames < 7 || firered_subsampled_width(dim) * c.subsample_channels != c.subsample_out_dim) return std::unexpected(E::overflow());
    // Here t counts the frames produced with the padding and valid those the same convolutions
    // would give without it. For 98 input frames t is 25 and valid is 23; for 7 they are 2 and 1.
    const std::uint64_t t = firered_encoder_frames(frames), valid = (((frames - 3) / 2) - 2) / 2 + 1;
    std::uint64_t rows = 0, padded_count = 0;
    // The row count is computed just to detect overflow. The cap on t keeps the 2t − 1 relative
    // positions below 2^31.
    if (__builtin_mul_overflow(t, c.d_model, &rows) || __builtin_mul_overflow(f_pad, dim, &padded_count) || t > (std::uint64_t{1} << 30)) {
        return std::unexpected(E::overflow());
    }
    EncoderInputs in{std::vector<float>(padded_count, 0.0f), nn::relative_positions(t), std::vector<float>(t, 0.0f), f_pad, t};
    std::copy(features.begin(), features.end(), in.padded.begin());
    // Added to the attention scores, −inf gives these keys zero weight after the softmax. This
    // covers the last one or two frames, and valid is at least 1, so some key is always left to
    // attend to.
    for (std::uint64_t j = valid; j < t; ++j) in.mask[j] = -std::numeric_limits<float>::infinity();
    return in;
}

}  // namespace

// For 98 input frames the padding gives 104, the first convolution 51 and the second 25.
std::uint64_t firered_encoder_frames(std::uint64_t input_frames) { return (((input_frames + 3) / 2) - 2) / 2 + 1; }

std::expected<FireRedEncoderOutput, FireRedAedEncoderError> run_firered_aed_encoder_graph(FireRedConformerEncoderRuntime& rt,
                                                                                       std::span<const float> features, std::uint64_t frames,
                                                                                       std::vector<std::vector<float>>* taps) {
    const FireRedConfig& c = rt.config;
    const FireRedConformerEncoderWeights& w = rt.weights;
    const std::uint64_t dim = c.feature_dim;
    auto inputs = encoder_inputs(c, features, frames);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    // The names bind by position, so the field order of EncoderInputs matters: f_pad is
    // padded_frames and t is frames.
    auto& [padded, positions, mask, f_pad, t] = *inputs;
    auto computed = nn::compute_graph_once(*rt.runner, [&](nn::GraphBuilder& b) {
        // Changes the kind recorded on the graph, not the runner that executes it, and does so
        // before any op is built.
        if (rt.decomposed_attention) b.graph().backend_kind = GraphBackendKind::Gpu;
        ggml_tensor* mel = nn::declare_input(b, GGML_TYPE_F32, {dim, f_pad}, "firered_enc_mel", "ggml_new_tensor_2d(mel)", "ggml_set_input(mel)");
        ggml_tensor* pos = nn::declare_input(b, GGML_TYPE_F32, {1, positions.size()}, "firered_enc_relative_positions",
                                             "ggml_new_tensor_2d(relative_positions)", "ggml_set_input(relative_positions)");
        ggml_tensor* key_mask = nn::declare_input(b, GGML_TYPE_F32, {t, 1, 1}, "firered_enc_key_mask", "ggml_new_tensor_3d(key_mask)",
                                                  "ggml_set_input(key_mask)");
        // Each of the d_model / 2 timescales yields a sine and a cosine, together d_model values
        // per offset; 25 frames have 49 offsets.
        ggml_tensor* encoding = nn::sinusoid_positions(b, rt.inverse_timescales, pos, c.d_model / 2, 2 * t - 1, nn::SinusoidLayout::Interleaved,
                                                       "ggml_relative_position_encoding");
        // ggml convolutions take width, height, channels and batch: features are the width, frames
        // the height, with one channel and one batch.
        ggml_tensor* x = b.reshape_4d(mel, dim, f_pad, 1, 1, "ggml_reshape_4d(mel)");
        x = nn::conv_stem_stage(b, x, w.conv1_weight, w.conv1_bias, kSubsample[0]);
        x = nn::conv_stem_stage(b, x, w.conv2_weight, w.conv2_bias, kSubsample[1]);
        ggml_tensor* flat = nn::flatten_channels(b, x, c.subsample_out_dim, t, kFlatten);
        // The rows after the projection, then after each layer: the last is the encoder's output.
        std::vector<ggml_tensor*> outputs{b.add(b.mul_mat(w.out_weight, flat, "ggml_mul_mat(subsample_out)"), w.out_bias, "ggml_add(subsample_out_bias)")};
        const FireRedBlockShape shape{c.d_model, c.n_heads, c.head_dim, c.conv_kernel, t};
        for (const FireRedConformerLayerWeights& layer : w.layers) {
            outputs.push_back(firered_conformer_block_graph(b, outputs.back(), encoding, key_mask, shape, layer));
        }
        // Without taps the last rows are the single output, so the intermediate ones need not be
        // kept or read back.
        return nn::GraphOnce{taps ? outputs : std::vector{outputs.back()},
                             {{mel, padded, "firered_enc_mel", "ggml_set_f32_slice(mel)"},
                              {pos, positions, "firered_enc_relative_positions", "ggml_set_f32_slice(relative_positions)"},
                              {key_mask, mask, "firered_enc_key_mask", "ggml_set_f32_slice(key_mask)"}},
                             "ggml_set_output(encoder)", "ggml_set_output(encoder)", "ggml_prepare_outputs(encoder)"};
    });
    if (!computed) return std::unexpected(nn::stage_error<E>(computed.error()));
    if (!taps) return FireRedEncoderOutput{computed->next(), t, c.d_model};
    *taps = computed->next(w.layers.size() + 1);
    // Outputs come back in the order they were listed, so the last tap is the final layer's. It is
    // copied, which leaves the caller's taps complete.
    return FireRedEncoderOutput{taps->back(), t, c.d_model};
}

}  // namespace vestral::models::firered_aed
