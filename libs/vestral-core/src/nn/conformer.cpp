/*
 * Adds one conformer block to a graph: a half-step feed-forward, self-attention, a convolution
 * module, a second half step and a closing norm, each reading the one before it. Attention takes
 * the relative-position path when positions are given and plain softmax attention when they are
 * null. The relative path can also be called on its own, and its column order must agree with
 * relative_positions. The intermediate tensors are returned along with the result.
 */
#include "nn/conformer.h"

#include <cmath>

#include "ggml_runtime/checked_ops/blocks.h"
#include "nn/attention.h"
#include "nn/depthwise_time_conv.h"
#include "nn/ffn.h"
#include "nn/glu.h"
#include "nn/norm.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

constexpr const char* kNormLabel = "ggml_norm(layer_norm)";

// Used when the caller's options bring no labels. The five head rows stand in the order query with
// u, query with v, key, position, value, which relative_shift_attention picks by index 0 to 4.
constexpr RelativeShiftLabels kBlockRelativeShiftLabels{
    {"ggml_reshape_1d(attn_pos_bias_u)", "ggml_add(attn_pos_bias_u)", "ggml_reshape_1d(attn_pos_bias_v)", "ggml_add(attn_pos_bias_v)"},
    {{{"ggml_reshape_3d(attn_q_u)", "ggml_permute(attn_q_u)", "ggml_cont(attn_q_u)"},
      {"ggml_reshape_3d(attn_q_v)", "ggml_permute(attn_q_v)", "ggml_cont(attn_q_v)"},
      {"ggml_reshape_3d(attn_k)", "ggml_permute(attn_k)", "ggml_cont(attn_k)"},
      {"ggml_reshape_3d(attn_r)", "ggml_permute(attn_r)", "ggml_cont(attn_r)"},
      {"ggml_reshape_3d(attn_v)", "ggml_permute(attn_v)", "ggml_cont(attn_v)"}}},
    kRelPosStepLabels,
    kRelPosMergeLabels};

// The projections read the normed input while the residual adds to x itself. With null positions
// the position weight and both position biases are not read, so a block without them can leave
// them unset.
ggml_tensor* attention(GraphBuilder& b, ggml_tensor* x, ggml_tensor* positions, const ConformerBlockConfig& c,
                       const ConformerBlockWeights& w) {
    ggml_tensor* h = layer_norm(b, x, c.norm_eps, w.attn_norm_weight, w.attn_norm_bias, {kNormLabel, "attn_norm", "attn_norm"});
    ggml_tensor* q = linear(b, h, {w.attn_q_weight, w.attn_q_bias, false, "ggml_mul_mat(attn_q)", "ggml_add(attn_q_bias)"});
    ggml_tensor* k = linear(b, h, {w.attn_k_weight, w.attn_k_bias, false, "ggml_mul_mat(attn_k)", "ggml_add(attn_k_bias)"});
    ggml_tensor* v = linear(b, h, {w.attn_v_weight, w.attn_v_bias, false, "ggml_mul_mat(attn_v)", "ggml_add(attn_v_bias)"});
    const HeadShape shape{c.head_dim, c.n_heads, c.n_frames};
    ggml_tensor* context = nullptr;
    if (positions == nullptr) {
        auto split = [&](ggml_tensor* t, const char* label) { return split_heads(b, t, shape, true, {label, label, label}); };
        context = softmax_attention(b, split(q, "ggml_cont(attn_q)"), split(k, "ggml_cont(attn_k)"), split(v, "ggml_cont(attn_v)"), nullptr, shape,
                                    {"ggml_mul_mat(attn_scores)",
                                     "ggml_soft_max_ext(attn)",
                                     {"ggml_permute(attn_v)", "ggml_cont(attn_v)", "ggml_mul_mat(attn_context)", "ggml_permute(attn_merge)",
                                      "ggml_cont(attn_merge)", "ggml_reshape_2d(attn_merge)"}});
    } else {
        ggml_tensor* r = b.mul_mat(w.attn_pos_weight, positions, "ggml_mul_mat(attn_pos)");
        context = relative_shift_attention(b, q, k, v, r, w.attn_pos_bias_u, w.attn_pos_bias_v, nullptr, shape);
    }
    ggml_tensor* o = linear(b, context, {w.attn_out_weight, w.attn_out_bias, false, "ggml_mul_mat(attn_out)", "ggml_add(attn_out_bias)"});
    return b.add(x, o, "ggml_add(attn_residual)");
}

struct ConvOutputs {
    ggml_tensor* glu;
    ggml_tensor* dw;
    ggml_tensor* after_conv;
};

// No norm follows the depthwise convolution, only its bias and a SiLU, so a model that has a batch
// norm there must bring it already folded into conv_dw_weight and conv_dw_bias.
ConvOutputs conv_module(GraphBuilder& b, ggml_tensor* x, const ConformerBlockConfig& c, const ConformerBlockWeights& w) {
    const uint64_t d = c.d_model;
    ggml_tensor* h = layer_norm(b, x, c.norm_eps, w.conv_norm_weight, w.conv_norm_bias, {kNormLabel, "conv_norm", "conv_norm"});
    uint64_t wide;
    if (__builtin_mul_overflow(d, uint64_t{2}, &wide)) wide = 0;  // refused by the reshape
    // A convolution of kernel size 1 over time is a matrix product per frame, so its weight is
    // read as a matrix: width 512 goes up to 1024 and the GLU halves it back to 512.
    ggml_tensor* w1 = b.reshape_2d(w.conv_pw1_weight, d, wide, "ggml_reshape_2d(conv_pw1_weight)");
    ggml_tensor* a = linear(b, h, {w1, w.conv_pw1_bias, false, "ggml_mul_mat(conv_pw1)", "ggml_add(conv_pw1_bias)"});
    ggml_tensor* glu = nn::glu(b, a, "ggml_glu(conv_glu)");

    ggml_tensor* conv = depthwise_time_conv(b, glu, w.conv_dw_weight, d, c.conv_kernel,
                                            {"ggml_reshape_4d(conv_dw_weight)", "ggml_transpose(conv_glu)",
                                             "ggml_conv_2d_dw(conv_dw)", "ggml_permute(conv_dw_out)"});
    ggml_tensor* bdw = b.reshape_4d(w.conv_dw_bias, d, 1, 1, 1, "ggml_reshape_4d(conv_dw_bias)");
    ggml_tensor* w2 = b.reshape_2d(w.conv_pw2_weight, d, d, "ggml_reshape_2d(conv_pw2_weight)");
    ggml_tensor* dw = b.silu(b.add(conv, bdw, "ggml_add(conv_dw_bias)"), "ggml_silu(conv_dw)");
    ggml_tensor* y = linear(b, dw, {w2, w.conv_pw2_bias, false, "ggml_mul_mat(conv_pw2)", "ggml_add(conv_pw2_bias)"});
    return {glu, dw, b.add(x, y, "ggml_add(conv_residual)")};
}

// These are eight neighbouring string arguments: swapped ones still compile and misname a step, so
// calls must keep the parameter order.
HalfStepLabels half_step_labels(const char* norm, const char* silu, const char* residual, const char* half,
                                const char* up, const char* up_bias, const char* down, const char* down_bias) {
    return {{kNormLabel, norm, norm}, {silu, residual, half}, up, up_bias, down, down_bias};
}

}  // namespace

ConformerBlockConfig relative_shift_block_config(uint64_t d_model, uint64_t n_heads, uint64_t head_dim, uint64_t frames,
                                                 uint64_t conv_kernel) {
    // The last two values are the norm epsilon and the 0.5 that scales each feed-forward result
    // before its residual.
    return {d_model, n_heads, head_dim, frames, conv_kernel, 1e-5f, 0.5f};
}

ggml_tensor* relative_shift_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* r, ggml_tensor* bias_u,
                                      ggml_tensor* bias_v, ggml_tensor* mask, const HeadShape& s, const RelativeShiftOptions& o) {
    const RelativeShiftLabels& l = o.labels ? *o.labels : kBlockRelativeShiftLabels;
    const uint64_t d = s.head_dim * s.heads, t = s.tokens;
    // Adding a flat bias of head_dim * heads before the split equals adding each head's own bias
    // after it. The query is biased twice, with u for the scores against the keys and with v for
    // those against the positions.
    ggml_tensor* q_u = b.add(q, b.reshape_1d(bias_u, d, l.biases[0]), l.biases[1]);
    ggml_tensor* q_v = b.add(q, b.reshape_1d(bias_v, d, l.biases[2]), l.biases[3]);
    // The attention step copies what its path needs.
    auto split = [&](ggml_tensor* y, uint64_t length, std::size_t i, bool contiguous = false) {
        return split_heads(b, y, {s.head_dim, s.heads, length}, contiguous, l.heads[i]);
    };
    // 2T-1 positions, or one per key unshifted; an overflowing T becomes a span the reshape refuses.
    uint64_t span;
    // Four frames give 8 - 1 = 7 positions. Zero frames take the same way out as an overflow and
    // end at 0 positions when shifted.
    if (t == 0 || __builtin_mul_overflow(t, uint64_t{2}, &span)) span = 1;
    span = o.shift ? span - 1 : t;
    // Key j of query i reads the raw column (T - 1) - i + j of f32 scores [2T-1, T, heads].
    const RelPosAttentionInputs in{split(q_u, t, 0), split(q_v, t, 1), split(k, t, 2), split(r, span, 3), split(v, t, 4, o.contiguous_values),
                                   mask, s, (t - 1) * 2 * sizeof(float), t * (2 * t - 1) * sizeof(float), (t - 1) * sizeof(float),
                                   1.0f / std::sqrt(static_cast<float>(s.head_dim)), o.shift, o.fused_on_cpu};
    // Score rows are 2T - 1 floats long but are stepped by 2T - 2, so each query starts one column
    // earlier than the one before. For T = 4, query 2 and key 1 land on float 3 + 2 * 6 + 1 = 16,
    // which is row 2, column 2; relative_positions holds 1 there, query minus key.
    return relative_position_attention(b, in, l.steps, l.merge);
}

// Three frames give 2, 1, 0, -1, -2: the distance from key to query, largest first, as the shift
// expects. frames must be at least 1, since 2 * 0 - 1 wraps.
std::vector<float> relative_positions(uint64_t frames) {
    std::vector<float> values(2 * frames - 1);
    // Both operands are made signed first, since the later distances are negative.
    for (uint64_t n = 0; n < values.size(); ++n) values[n] = static_cast<float>(static_cast<int64_t>(frames - 1) - static_cast<int64_t>(n));
    return values;
}

ConformerBlockOutputs conformer_block(GraphBuilder& b, ggml_tensor* x, ggml_tensor* positions, const ConformerBlockConfig& c,
                                      const ConformerBlockWeights& w) {
    ggml_tensor* ff1 = ffn_half_step(b, x, c.norm_eps, c.ffn_residual_scale,
                                     {w.ff1_norm_weight, w.ff1_norm_bias, w.ff1_up_weight, w.ff1_up_bias, w.ff1_down_weight,
                                      w.ff1_down_bias},
                                     half_step_labels("ff1_norm", "ggml_silu(ff1)", "ggml_add(ff1_residual)", "ggml_scale(ff1_half)",
                                                      "ggml_mul_mat(ff1_up)", "ggml_add(ff1_up_bias)", "ggml_mul_mat(ff1_down)",
                                                      "ggml_add(ff1_down_bias)"));
    ggml_tensor* attended = attention(b, ff1, positions, c, w);
    const ConvOutputs conv = conv_module(b, attended, c, w);
    ggml_tensor* ff2 = ffn_half_step(b, conv.after_conv, c.norm_eps, c.ffn_residual_scale,
                                     {w.ff2_norm_weight, w.ff2_norm_bias, w.ff2_up_weight, w.ff2_up_bias, w.ff2_down_weight,
                                      w.ff2_down_bias},
                                     half_step_labels("ff2_norm", "ggml_silu(ff2)", "ggml_add(ff2_residual)", "ggml_scale(ff2_half)",
                                                      "ggml_mul_mat(ff2_up)", "ggml_add(ff2_up_bias)", "ggml_mul_mat(ff2_down)",
                                                      "ggml_add(ff2_down_bias)"));
    ggml_tensor* out = layer_norm(b, ff2, c.norm_eps, w.out_norm_weight, w.out_norm_bias, {kNormLabel, "out_norm", "out_norm"});
    // The tensors are matched to the fields by position, so one put out of place would be handed
    // out under another's name.
    return {out, ff1, attended, conv.glu, conv.dw, conv.after_conv, ff2};
}

Labelled<ConformerBlockOutputs> conformer_block_graph(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* positions,
                                                      const ConformerBlockConfig& config,
                                                      const ConformerBlockWeights& weights) {
    GraphBuilder b(graph);
    // The block is built as an argument, so by the time built runs the builder already holds the
    // outcome of its steps.
    return built(b, conformer_block(b, x, positions, config, weights));
}

}  // namespace vestral::nn
