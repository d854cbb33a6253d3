/*
 * Turns a waveform into encoder rows in one graph run: three strided convolutions shorten it to
 * frames, the transformer layers work on those frames, and a final norm gives the rows.
 * run_moonshine_encoder computes the frame count before it builds the graph, since the positions
 * and the attention shape are sized from it, while the stem's real length follows from its kernels
 * and strides. The two must agree, so a change to the stem's convolutions has to be matched in
 * moonshine_encoder_frame_count.
 */
#include "models/moonshine/encoder.h"

#include <fmt/format.h>

#include <numeric>

#include "ggml_runtime/graph_compute.h"
#include "models/moonshine/blocks.h"
#include "nn/attention.h"
#include "nn/ffn.h"
#include "nn/graph_run.h"
#include "nn/linear.h"
#include "nn/norm.h"

namespace vestral::models::moonshine {

using namespace ggml_runtime;

namespace {

using S = MoonshineGraphError::Stage;

// Swaps the first two axes. The permute only makes a strided view, so the cont must come before
// the reshape, which needs contiguous data; the reshape keeps two axes, so the others must be 1.
ggml_tensor* transposed(GraphBuilder& b, ggml_tensor* x, const char* permute, const char* cont, const char* reshape) {
    ggml_tensor* c = b.cont(b.permute(x, 1, 0, 2, 3, permute), cont);
    return b.reshape_2d(c, static_cast<std::uint64_t>(c->ne[0]), static_cast<std::uint64_t>(c->ne[1]), reshape);
}

// Takes samples × 1 and returns channels × frames, the layout the layers expect. The strides
// multiply to 64 · 3 · 2 = 384, so neighbouring frames start 384 samples apart.
ggml_tensor* stem(GraphBuilder& b, const MoonshineRuntime& rt, ggml_tensor* wave) {
    ggml_tensor* t1 = b.tanh(b.conv_1d(rt.conv1, wave, 64, 0, 1, "conv1"), "conv1_tanh");
    ggml_tensor* cm = transposed(b, t1, "ggml_permute(gn_channel_major)", "ggml_cont(gn_channel_major)", "ggml_reshape_2d(gn_channel_major)");
    // ggml normalizes along the first axis, while the convolutions want time there. Channels are
    // therefore moved to the front for the norm and its per-channel weights, then moved back for
    // conv2.
    ggml_tensor* normed = nn::layer_norm(b, cm, 1e-5f, rt.gn_w, rt.gn_b, {"ggml_norm(groupnorm)", "ggml_mul(groupnorm_w)", "ggml_add(groupnorm_b)"});
    ggml_tensor* tm = transposed(b, normed, "ggml_permute(gn_time_major)", "ggml_cont(gn_time_major)", "ggml_reshape_2d(gn_time_major)");
    constexpr ActivationKind kGeluErf = 1;
    ggml_tensor* g2 = conv_bias_activation(b, ConvKind::Conv1d, rt.conv2, tm, {.s0 = 3}, rt.conv2_b, kGeluErf, {"conv2", "ggml_add(conv_bias)", "conv2_gelu", "ggml_reshape_2d(conv_bias)"});
    ggml_tensor* g3 = conv_bias_activation(b, ConvKind::Conv1d, rt.conv3, g2, {.s0 = 2}, rt.conv3_b, kGeluErf, {"conv3", "ggml_add(conv_bias)", "conv3_gelu", "ggml_reshape_2d(conv_bias)"});
    return transposed(b, g3, "ggml_permute(seq_channel_major)", "ggml_cont(seq_channel_major)", "ggml_reshape_2d(seq_channel_major)");
}

constexpr nn::GraphInputNames kWave{"moonshine_wave", "ggml_new_tensor_2d(wave)", "ggml_set_input(wave)", "ggml_set_f32_slice(wave)"};
constexpr nn::GraphInputNames kPositions{"enc_positions", "ggml_new_tensor_1d(enc_pos)", "ggml_set_input(enc_pos)", "ggml_set_i32_slice(enc_pos)"};

// The whole sequence's attention labels; the encoder writes no cache.
constexpr SelfAttentionLabels kEncoderAttention{"enc_attn_norm", "enc_q",      "enc_k", "enc_v",   nullptr, "enc_q_rope", "enc_k_rope",
                                                "enc_q_attn",    "enc_k_attn", "enc_v_attn", nullptr, nullptr, nullptr,      nullptr,
                                                "enc_o",         "enc_attn_residual", false};

// Pre-norm layer: attention and feed-forward each normalize their input and add their result to
// the unnormalized one, so x1 is passed both normed and as the residual. The feed-forward
// projections take lora slots 4 and 5, while attention gets the whole set.
ggml_tensor* encoder_layer(GraphBuilder& b, const MoonshineGeometry& geo, const MoonshineEncoderLayer& l, ggml_tensor* x, ggml_tensor* positions,
                           std::uint64_t t) {
    // Fused attention where the backend takes the head width: the explicit path writes and reads every
    // head's score matrix (frames squared) three times, which on long audio costs more than the products.
    // The CPU kernel reads the heads' rows where the projections left them.
    const StepShape shape{.tokens = t, .head_views = nn::use_flash_path(b.graph(), true, geo.head_dim) && b.backend_kind() == GraphBackendKind::Cpu};
    ggml_tensor* x1 = self_attention_block(b, geo, {l.attn_norm, l.q, l.k, l.v, l.o, l.lora}, x, positions, nullptr, shape, std::nullopt, kEncoderAttention);
    return nn::ffn(b, weighted_layer_norm(b, x1, l.ffn_norm, "enc_ffn_norm"), x1, nn::FfnActivation::GeluErf, std::nullopt,
                   {"enc_ffn_gelu", "enc_ffn_residual", nullptr}, {l.ffn_up, l.ffn_up_b, false, "enc_ffn_up", "enc_ffn_up_bias", l.lora[4]},
                   {l.ffn_down, l.ffn_down_b, false, "enc_ffn_down", "enc_ffn_down_bias", l.lora[5]});
}

// The encoder frames the audio gives, their rows' values counted without overflow.
std::expected<std::uint64_t, MoonshineGraphError> check_encoder_request(std::size_t samples, std::uint64_t d) {
    const auto frames = moonshine_encoder_frame_count(samples);
    if (!frames) return std::unexpected(MoonshineGraphError::invalid(S::Encoder, fmt::format("audio too short: {} samples produce 0 encoder frames", samples)));
    std::uint64_t count = 0;
    // The product itself is dropped; it is formed only to reject sizes whose value count would
    // wrap before any graph is built.
    if (__builtin_mul_overflow(*frames, d, &count)) return std::unexpected(MoonshineGraphError::overflow(S::Encoder));
    return *frames;
}

}  // namespace

// `states` may be null. Otherwise it receives the stem's output followed by each layer's, the last
// one taken before the output norm; it is left untouched when the run fails.
std::expected<MoonshineEncoderOutput, MoonshineGraphError> run_moonshine_encoder(MoonshineRuntime& rt, std::span<const float> samples,
                                                                                std::vector<std::vector<float>>* states) {
    const std::uint64_t d = rt.geometry.d_model;
    auto frames = check_encoder_request(samples.size(), d);
    if (!frames) return std::unexpected(std::move(frames.error()));
    const std::uint64_t t = *frames;
    std::vector<std::int32_t> pos(t);
    std::iota(pos.begin(), pos.end(), 0);
    // The order here fixes the indices in the builder below: in[0] is the wave, in[1] the
    // positions 0..t−1.
    const nn::GraphInput inputs[] = {{{samples.size(), 1}, kWave, samples}, {{t}, kPositions, pos}};
    auto read = nn::compute_graph_on_inputs(*rt.runner, {"ggml_set_output(enc)", "ggml_prepare_outputs(enc)"}, inputs, [&](GraphBuilder& b, auto in) {
        // The output norm is read first, then the stem's and every layer's states when asked.
        std::vector<ggml_tensor*> outputs{nullptr, stem(b, rt, in[0])};
        for (const MoonshineEncoderLayer& layer : rt.encoder) outputs.push_back(encoder_layer(b, rt.geometry, layer, outputs.back(), in[1], t));
        outputs[0] = weighted_layer_norm(b, outputs.back(), rt.enc_out_norm, "enc_out_norm");
        // Without `states` only the norm stays in the list, so the intermediate tensors are not
        // read back.
        if (!states) outputs.resize(1);
        return outputs;
    });
    if (!read) return std::unexpected(moonshine_graph_failure(S::Encoder, read.error()));
    // Reads follow the order of the list: the norm first, then the stem and the layers as one
    // group of layer count + 1.
    std::vector<float> out = read->next();
    if (states) *states = read->next(rt.encoder.size() + 1);
    // The values lie frame by frame, d to a row: with d = 288, frame 3 starts at value 864.
    return MoonshineEncoderOutput{std::move(out), t, d};
}

}  // namespace vestral::models::moonshine
