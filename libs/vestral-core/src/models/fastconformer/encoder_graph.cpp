#include "models/fastconformer/encoder_graph.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_memory.h"
#include "nn/conformer.h"
#include "nn/sinusoid.h"

namespace vestral::models::fastconformer {

using namespace ggml_runtime;
using EE = FastConformerEncoderError;

namespace {

nn::ConformerBlockWeights block_view(const FastConformerLayerTensors& l) {
    const auto& s = l.slots;
    return {s[0],  s[1],  s[2],  s[3],  s[4],  s[5],  s[6],  s[7],  s[8],  s[9],  s[10], s[11],
            s[12], s[13], s[14], s[15], s[16], s[17], s[18], s[19], s[20], s[21], s[22], s[23],
            s[24], s[25], s[26], s[27], s[28], s[29], s[30], s[31], s[32], s[33], s[34]};
}

}  // namespace

std::expected<EncoderOutput, FastConformerEncoderError> compute_fastconformer_encoder(FastConformerEncoderRuntime& rt,
                                                                                      const LogMelFeatures& features, EncoderTaps* taps) {
    const FastConformerEncoderConfig& c = rt.config;
    const ParakeetVariant v = c.variant;
    const bool ctc = v == ParakeetVariant::Ctc;
    auto fail = [&](const char* label, GgmlCpuGraphError e) { return std::unexpected(EE::graph_build(v, label, std::move(e))); };
    auto shape = [&](std::string message) { return std::unexpected(EE::shape(v, std::move(message))); };

    const std::uint64_t m = features.n_mels, t = features.frames;
    if (m != c.n_mels) return shape(fmt::format("mel.n_mels ({}) does not match metadata.n_mels ({})", m, c.n_mels));
    if (t == 0) return shape("FastConformer requires at least one mel frame");
    // A shorter list would leave the rest of the input with whatever the step buffer held.
    if (std::uint64_t expected = 0; __builtin_mul_overflow(m, t, &expected) || features.values.size() != expected) {
        return shape(fmt::format("mel feature list holds {} values, expected {} x {}", features.values.size(), m, t));
    }
    const std::uint64_t g_half = (t - 1) >> 3;
    const std::uint64_t frames = g_half + 1, positions = 2 * g_half + 1;
    std::vector<float> host_positions(positions);
    for (std::uint64_t k = 0; k < positions; ++k) host_positions[k] = static_cast<float>(static_cast<std::int64_t>(g_half) - static_cast<std::int64_t>(k));

    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(EE::graph_execution(v, started.error()));
    RunnerGraph& g = *started;

    auto mel = runner_new_tensor_2d_f32(g, m, t, ctc ? "parakeet_mel" : "parakeet_tdt_mel");
    if (!mel) return fail("new_mel", mel.error());
    auto pos = runner_new_tensor_2d_f32(g, 1, positions, ctc ? "parakeet_rel_pos" : "parakeet_tdt_rel_pos");
    if (!pos) return fail("new_pos", pos.error());
    if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return fail("set_input_mel", ok.error());
    ggml_set_input(mel->tensor);
    ggml_set_input(pos->tensor);

    auto encoding = nn::build_sinusoid_position_tensor(g, rt.inverse_frequencies, pos->tensor, c.hidden_size / 2, positions,
                                                       nn::SinusoidLayout::Interleaved);
    if (!encoding) return fail("build_relative_position_encoding", encoding.error());
    auto x4 = checked_reshape_4d(g, mel->tensor, m, t, 1, 1);
    if (!x4) return fail("reshape_mel_4d", x4.error());

    struct Stage {
        ConvKind kind;
        std::uint64_t stride, padding;
        bool relu;
        const char *bias4d, *conv, *bias, *activation;
    };
    const Stage stages[5] = {
        {ConvKind::Conv2d, 2, 1, true, "sub0_bias4d", "conv0", "conv0_bias", "conv0_relu"},
        {ConvKind::Depthwise2d, 2, 1, false, "sub2_bias4d", "conv2_dw", "conv2_bias", "conv2_noact"},
        {ConvKind::Conv2d, 1, 0, true, "sub3_bias4d", "conv3_pw", "conv3_bias", "conv3_relu"},
        {ConvKind::Depthwise2d, 2, 1, false, "sub5_bias4d", "conv5_dw", "conv5_bias", "conv5_noact"},
        {ConvKind::Conv2d, 1, 0, true, "sub6_bias4d", "conv6_pw", "conv6_bias", "conv6_relu"},
    };
    ggml_tensor* x = x4->tensor;
    for (std::size_t i = 0; i < 5; ++i) {
        const Stage& s = stages[i];
        auto bias = checked_reshape_4d(g, rt.subsampling[2 * i + 1], 1, 1, c.subsampling_channels, 1);
        if (!bias) return fail(s.bias4d, bias.error());
        Conv2dParams p;
        p.s0 = p.s1 = s.stride;
        p.p0 = p.p1 = s.padding;
        if (s.relu) {
            auto out = conv_bias_activation(g, s.kind, rt.subsampling[2 * i], x, p, bias->tensor, 2, {s.conv, s.bias, s.activation});
            if (!out) return fail(out.error().label, out.error().error);
            x = out->tensor;
            continue;
        }
        auto conv = checked_conv_2d_dw_direct(g, rt.subsampling[2 * i], x, p);
        if (!conv) return fail(s.conv, conv.error());
        auto biased = checked_add(g, conv->tensor, bias->tensor);
        if (!biased) return fail(s.bias, biased.error());
        x = biased->tensor;
    }
    const std::uint64_t f_sub = static_cast<std::uint64_t>(x->ne[0]);
    std::uint64_t flat = 0;
    if (__builtin_mul_overflow(f_sub, rt.stored_channels, &flat)) return shape("flatten overflow");
    auto permuted = checked_permute(g, x, 0, 2, 1, 3);
    if (!permuted) return fail("permute_flatten", permuted.error());
    auto contiguous = checked_cont(g, permuted->tensor);
    if (!contiguous) return fail("cont_flatten", contiguous.error());
    auto flattened = checked_reshape_2d(g, contiguous->tensor, flat, frames);
    if (!flattened) return fail("reshape_flatten", flattened.error());
    auto projected = checked_mul_mat(g, rt.sub_linear_weight, flattened->tensor, false);
    if (!projected) return fail("sub_linear", projected.error());
    auto state = checked_add(g, projected->tensor, rt.sub_linear_bias);
    if (!state) return fail("sub_linear_bias", state.error());
    x = state->tensor;
    if (c.scale_input) {
        auto scaled = checked_scale(g, x, std::sqrt(static_cast<float>(c.hidden_size)));
        if (!scaled) return fail("scale_input", scaled.error());
        x = scaled->tensor;
    }
    std::vector<ggml_tensor*> states{x};
    const nn::ConformerBlockConfig config = nn::relative_shift_block_config(c.hidden_size, c.n_heads, c.head_dim, frames, c.conv_kernel);
    for (const FastConformerLayerTensors& layer : rt.layers) {
        auto out = nn::conformer_block_graph(g, x, encoding->tensor, config, block_view(layer));
        if (!out) return fail(out.error().label, out.error().error);
        x = out->output;
        states.push_back(x);
    }
    auto head_weight = checked_reshape_2d(g, rt.head_weight, c.hidden_size, c.output_width);
    if (!head_weight) return fail(ctc ? "ctc_head_reshape" : "enc_proj_reshape", head_weight.error());
    auto head = checked_mul_mat(g, head_weight->tensor, x, false);
    if (!head) return fail(ctc ? "ctc_head_matmul" : "enc_proj_matmul", head.error());
    auto output = checked_add(g, head->tensor, rt.head_bias);
    if (!output) return fail(ctc ? "ctc_head_bias" : "enc_proj_bias", output.error());
    if (auto ok = checked_set_output(g, output->tensor); !ok) return fail(ctc ? "set_output_logits" : "set_output_features", ok.error());
    std::vector<ggml_tensor*> outputs{output->tensor};
    if (taps) {
        for (ggml_tensor* s : states) {
            if (auto ok = checked_set_output(g, s); !ok) return fail("set_output_tap", ok.error());
            outputs.push_back(s);
        }
    }
    // The graph allocator reuses the memory of tensors no longer read, so the working set is a
    // layer's live tensors; a step buffer would hold every tensor of every layer at once.
    if (auto ok = allocate_runner_graph(g, outputs, false); !ok) return fail("prepare_outputs", ok.error());

    if (auto ok = upload_f32_input(g, mel->tensor, features.values, "upload_mel"); !ok) return fail("upload_mel", ok.error());
    if (auto ok = upload_f32_input(g, pos->tensor, host_positions, "upload_positions"); !ok) return fail("upload_positions", ok.error());

    std::uint64_t count = 0;
    if (__builtin_mul_overflow(c.output_width, frames, &count)) return shape(ctc ? "logits overflow" : "features overflow");
    std::vector<OutputRequest> requests{{output->tensor, count}};
    if (taps) {
        for (ggml_tensor* s : states) requests.push_back({s, c.hidden_size * frames});
    }
    auto computed = compute_graph_outputs_f32(g, requests);
    if (!computed) return std::unexpected(EE::graph_execution(v, computed.error().to_string()));
    if (taps) taps->working_bytes = graph_working_bytes(g);
    if (taps) taps->states.assign(std::make_move_iterator(computed->values.begin() + 1), std::make_move_iterator(computed->values.end()));
    return EncoderOutput{std::move(computed->values[0]), frames, c.output_width};
}

}  // namespace vestral::models::fastconformer
