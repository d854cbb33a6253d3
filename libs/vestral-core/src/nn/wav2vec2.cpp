/*
 * Builds the graph pieces of a wav2vec2-style encoder and folds the positional kernel's weight
 * norm on the host. Convolutions work on time-fastest tensors while norms and attention want
 * channels fastest, so the code transposes around each switch. Both transformer layer forms share
 * the attention and feed-forward helpers and differ in where they normalise and what they add
 * back. Labels are passed down with every step, so each node carries the name of the stage that
 * built it.
 */
#include "nn/wav2vec2.h"

#include <fmt/format.h>

#include <cmath>

#include "nn/attention.h"
#include "nn/ffn.h"
#include "nn/linear.h"
#include "nn/norm.h"

namespace vestral::nn {

using namespace ggml_runtime;

std::expected<std::vector<float>, std::string> normalize_pos_conv_weight(std::span<const float> g, std::span<const float> v,
                                                                         std::span<const std::uint64_t> v_shape) {
    if (v_shape.size() != 3) return std::unexpected(fmt::format("weight-norm direction rank {} != 3", v_shape.size()));
    // All dims but the last collapse into one row count: v is read as outer rows of k values, so
    // element i of row r sits at r * k + i.
    const std::uint64_t outer = v_shape[0] * v_shape[1], k = v_shape[2];
    if (v.size() != outer * k) {
        return std::unexpected(fmt::format("pos-conv weight_v has {} elements, expected {}x{}x{}={}", v.size(), v_shape[0], v_shape[1], k, outer * k));
    }
    if (g.size() != k) return std::unexpected(fmt::format("pos-conv weight_g has {} elements, expected kernel {}", g.size(), k));
    // Sums run in double, one per kernel position. With two rows, k = 1, v = {3, 4} and g = {10},
    // the norm is 5 and the folded weights are 6 and 8.
    std::vector<double> norms(k, 0.0);
    for (std::uint64_t r = 0; r < outer; ++r) {
        for (std::uint64_t i = 0; i < k; ++i) norms[i] += double(v[r * k + i]) * double(v[r * k + i]);
    }
    for (std::uint64_t i = 0; i < k; ++i) {
        norms[i] = std::sqrt(norms[i]);
        // The fold divides by this norm, so zero has to be refused here. A NaN norm passes this
        // comparison and is caught by the finiteness check that follows.
        if (norms[i] == 0) return std::unexpected(fmt::format("pos-conv weight_v norm at kernel pos {} is zero", i));
        // A corrupt direction would fold into non-finite weights the graph then spreads.
        if (!std::isfinite(norms[i])) return std::unexpected(fmt::format("pos-conv weight_v norm at kernel pos {} is not finite", i));
    }
    std::vector<float> out(v.size());
    for (std::uint64_t r = 0; r < outer; ++r) {
        for (std::uint64_t i = 0; i < k; ++i) out[r * k + i] = static_cast<float>(double(g[i]) * double(v[r * k + i]) / norms[i]);
    }
    return out;
}

// Runs each group through its own kernel and joins the results along the channel axis in group
// order, which must match the order of the kernels.
ggml_tensor* wav2vec2_grouped_conv1d(GraphBuilder& b, std::span<ggml_tensor* const> kernels, ggml_tensor* x, const GroupedConv1dSpec& s,
                                     const char* label) {
    // Checked before kernels is indexed by group. Zero groups is refused too, as the loop would
    // otherwise leave joined null. The caller still gets a tensor, the unchanged input.
    if (kernels.size() != s.groups || s.groups == 0) {
        b.refuse(label, "grouped conv1d needs one kernel per group");
        return x;
    }
    ggml_tensor* joined = nullptr;
    for (std::uint64_t group = 0; group < s.groups; ++group) {
        // A byte offset, with nb[1] the bytes of one channel. For f32 channels of length 10 and 3
        // channels per group, nb[1] is 40 and group 1 starts at byte 120.
        const std::uint64_t offset = group * s.in_channels_per_group * x->nb[1];
        ggml_tensor* part = b.cont(b.view_2d(x, s.length, s.in_channels_per_group, x->nb[1], offset, label), label);
        ggml_tensor* y = b.conv_1d(kernels[group], part, s.stride, s.padding, s.dilation, label);
        joined = joined == nullptr ? y : b.concat(joined, y, 1, label);
    }
    return joined;
}

namespace {

ggml_tensor* transposed(GraphBuilder& b, ggml_tensor* x, const char* transpose, const char* cont) {
    return b.cont(b.transpose(x, transpose), cont);
}

// A per-channel vector [C] over a time-fastest [L, C] tensor.
ggml_tensor* per_channel(GraphBuilder& b, ggml_tensor* v, const char* label) {
    // The leading 1 lets each channel's value broadcast over all time steps.
    return b.reshape_2d(v, 1, static_cast<std::uint64_t>(ggml_nelements(v)), label);
}

}  // namespace

ggml_tensor* wav2vec2_extractor_conv(GraphBuilder& b, ggml_tensor* x, const Wav2Vec2ExtractorLayer& layer, std::uint64_t stride,
                                                float norm_epsilon) {
    // No padding, so the output shortens to (L - width) / stride + 1 frames: 400 inputs with width
    // 10 and stride 5 give 79.
    ggml_tensor* y = b.conv_1d(layer.kernel, x, stride, 0, 1, "fe_conv");
    if (layer.bias) y = b.add(y, per_channel(b, layer.bias, "fe_conv_bias"), "fe_conv_bias");
    // Both norm tensors are needed for the norm to run. The norm works along the fastest axis, so
    // channels are moved there and time is moved back before GELU.
    if (layer.norm_w && layer.norm_b) {
        ggml_tensor* channels_fastest = transposed(b, y, "transpose", "transpose_cont");
        ggml_tensor* normed = layer_norm(b, channels_fastest, norm_epsilon, layer.norm_w, layer.norm_b, {"fe_ln", "fe_ln_scale", "fe_ln_shift"});
        y = transposed(b, normed, "fe_ln_transpose_back", "fe_ln_cont_back");
    }
    return b.gelu_erf(y, "fe_gelu");
}

namespace {

struct PositionalLabels {
    const char *transpose_in, *cont_in, *conv, *transpose_out, *cont_out, *bias, *crop, *crop_cont, *gelu;
};
constexpr PositionalLabels kSingleLabels{"posconv_transpose_in", "posconv_cont_in", "posconv", "posconv_transpose_out", "posconv_cont_out",
                                         "posconv_bias", "posconv_crop", "posconv_crop_cont", "posconv_gelu"};
constexpr PositionalLabels kStackLabels{"d2v_posconv_transpose_in", "d2v_posconv_cont_in", "d2v_posconv", "d2v_posconv_transpose_out",
                                        "d2v_posconv_cont_out", "d2v_posconv_bias", "d2v_posconv_crop", "d2v_posconv_crop_cont",
                                        "d2v_posconv_gelu"};

// x [H, T] through one grouped convolution with its bias: [H, T or T + 1].
ggml_tensor* positional_conv(GraphBuilder& b, const Wav2Vec2PositionalConv& conv, ggml_tensor* x, const Wav2Vec2PositionalDims& d,
                             const PositionalLabels& labels) {
    // hidden_size must be a multiple of groups, since the division drops any remainder and the
    // groups would then not cover every channel.
    const std::uint64_t per = d.hidden_size / d.groups;
    // Padding of half the kernel on both sides gives T + 1 frames for an even width and T for an
    // odd one. With T = 100, width 128 gives 100 + 128 - 128 + 1 = 101 and width 19 gives 100 + 18
    // - 19 + 1 = 100.
    const GroupedConv1dSpec spec{d.groups, d.frames, per, per, 1, d.kernel_width / 2, 1};
    ggml_tensor* y = wav2vec2_grouped_conv1d(b, conv.group_kernels, transposed(b, x, labels.transpose_in, labels.cont_in), spec, labels.conv);
    // Added after the hidden axis is fastest again, so a bias of H values broadcasts over the
    // frames without a reshape.
    return b.add(transposed(b, y, labels.transpose_out, labels.cont_out), conv.bias, labels.bias);
}

// The first T frames of [H, T + 1].
ggml_tensor* cropped(GraphBuilder& b, ggml_tensor* x, std::uint64_t frames, const PositionalLabels& labels) {
    // Starts at offset 0, so what is cut is the surplus frame at the end.
    ggml_tensor* kept = b.view_2d(x, static_cast<std::uint64_t>(x->ne[0]), frames, x->nb[1], 0, labels.crop);
    return b.cont(kept, labels.crop_cont);
}

}  // namespace

ggml_tensor* wav2vec2_positional_embedding(GraphBuilder& b, ggml_tensor* x, std::span<const Wav2Vec2PositionalConv> convs,
                                           const Wav2Vec2PositionalDims& d) {
    if (convs.size() == 1) {
        ggml_tensor* y = positional_conv(b, convs[0], x, d, kSingleLabels);
        // Cropped whatever the kernel width; for an odd one the view already spans all T frames.
        return b.gelu_erf(cropped(b, y, d.frames, kSingleLabels), kSingleLabels.gelu);
    }
    const bool even = d.kernel_width % 2 == 0;
    // Each convolution reads the previous one's output, so every round must end with T frames
    // again. An empty list returns x unchanged.
    ggml_tensor* y = x;
    for (const Wav2Vec2PositionalConv& conv : convs) {
        ggml_tensor* z = positional_conv(b, conv, y, d, kStackLabels);
        if (even) z = cropped(b, z, d.frames, kStackLabels);
        y = b.gelu_erf(b.norm(z, d.norm_epsilon, "d2v_posconv_norm"), kStackLabels.gelu);
    }
    return y;
}

ggml_tensor* wav2vec2_self_attention(GraphBuilder& b, ggml_tensor* x, const Wav2Vec2LayerWeights& w, const Wav2Vec2LayerDims& d,
                                     ggml_tensor* score_bias) {
    static constexpr HeadSplitLabels kHeads{"w2v2_head_reshape", "w2v2_head_permute", "w2v2_head_cont"};
    static constexpr SoftmaxAttentionLabels kAttention{
        "w2v2_attn_scores",
        "w2v2_attn_softmax",
        {"w2v2_value_permute", "w2v2_value_cont", "w2v2_context_mul", "w2v2_context_merge_permute", "w2v2_context_merge_cont",
         "w2v2_context_merge_reshape"}};
    const HeadShape shape{d.head_dim, d.heads, d.frames};
    // Projects x and splits the result into heads, contiguous because attention here always takes
    // the composed softmax path.
    auto heads = [&](ggml_tensor* weight, ggml_tensor* bias, const char* product, const char* bias_label) {
        return split_heads(b, linear(b, x, {weight, bias, false, product, bias_label}), shape, true, kHeads);
    };
    // Projected in query, key, value order, so a failure names the first of them.
    ggml_tensor* q = heads(w.q_w, w.q_b, "w2v2_q", "w2v2_q_bias");
    // Separate statements fix that order; as arguments of a single call their evaluation order
    // would be unspecified.
    ggml_tensor* k = heads(w.k_w, w.k_b, "w2v2_k", "w2v2_k_bias");
    ggml_tensor* v = heads(w.v_w, w.v_b, "w2v2_v", "w2v2_v_bias");
    return linear(b, softmax_attention(b, q, k, v, score_bias, shape, kAttention), {w.out_w, w.out_b, false, "w2v2_attn_out", "w2v2_attn_out_bias"});
}

namespace {

// The labels of one layer form: its two norms, its two residuals and its feed-forward steps.
struct LayerLabels {
    NormStageLabels attn_norm, ffn_norm;
    const char *attn_residual, *ffn_residual, *up, *up_bias, *gelu, *down, *down_bias;
};
// Positional, as is the pre-norm set below: two norms, two residuals, then the feed-forward steps
// in field order.
constexpr LayerLabels kPostNorm{{"w2v2_attn_norm", "w2v2_attn_norm_scale", "w2v2_attn_norm_bias"},
                                {"w2v2_final_norm", "w2v2_final_norm_scale", "w2v2_final_norm_bias"},
                                "w2v2_attn_residual", "w2v2_ffn_residual", "w2v2_ffn_up", "w2v2_ffn_up_bias", "w2v2_ffn_gelu",
                                "w2v2_ffn_down", "w2v2_ffn_down_bias"};
constexpr LayerLabels kPreNorm{{"w2v2_pre_attn_norm", "w2v2_pre_attn_norm_scale", "w2v2_pre_attn_norm_bias"},
                               {"w2v2_pre_ffn_norm", "w2v2_pre_ffn_norm_scale", "w2v2_pre_ffn_norm_bias"},
                               "w2v2_pre_attn_residual", "w2v2_pre_ffn_residual", "w2v2_pre_ffn_up", "w2v2_pre_ffn_up_bias", "w2v2_pre_ffn_gelu",
                               "w2v2_pre_ffn_down", "w2v2_pre_ffn_down_bias"};

// The residual is its own parameter because the two layer forms add back different tensors.
ggml_tensor* wav2vec2_ffn(GraphBuilder& b, ggml_tensor* x, ggml_tensor* residual, const Wav2Vec2LayerWeights& w, FfnActivation activation,
                          const LayerLabels& l) {
    return ffn(b, x, residual, activation, std::nullopt, {l.gelu, l.ffn_residual, nullptr}, {w.ffn_up_w, w.ffn_up_b, false, l.up, l.up_bias},
               {w.ffn_down_w, w.ffn_down_b, false, l.down, l.down_bias});
}

}  // namespace

ggml_tensor* wav2vec2_post_norm_layer(GraphBuilder& b, ggml_tensor* x, const Wav2Vec2LayerWeights& w, const Wav2Vec2LayerDims& d) {
    const LayerLabels& l = kPostNorm;
    ggml_tensor* y = b.add(wav2vec2_self_attention(b, x, w, d), x, l.attn_residual);
    ggml_tensor* n = layer_norm(b, y, d.norm_epsilon, w.attn_norm_w, w.attn_norm_b, l.attn_norm);
    // The normalised n is both the input and the residual here, and the final norm covers their
    // sum.
    return layer_norm(b, wav2vec2_ffn(b, n, n, w, d.ffn_activation, l), d.norm_epsilon, w.final_norm_w, w.final_norm_b, l.ffn_norm);
}

ggml_tensor* wav2vec2_pre_norm_layer(GraphBuilder& b, ggml_tensor* x, const Wav2Vec2LayerWeights& w, const Wav2Vec2LayerDims& d,
                                     const Wav2Vec2ScoreBias& score_bias) {
    const LayerLabels& l = kPreNorm;
    ggml_tensor* y = x;
    // Pruned layers have a null query weight; y then stays x, and neither the attention norm nor
    // score_bias is evaluated.
    if (w.q_w != nullptr) {
        ggml_tensor* n = layer_norm(b, x, d.norm_epsilon, w.attn_norm_w, w.attn_norm_b, l.attn_norm);
        // An empty score_bias tests false and gives a null bias. The bias is computed from the
        // normalised n, while the residual adds the raw x.
        y = b.add(wav2vec2_self_attention(b, n, w, d, score_bias ? score_bias(b, n) : nullptr), x, l.attn_residual);
    }
    ggml_tensor* f = layer_norm(b, y, d.norm_epsilon, w.final_norm_w, w.final_norm_b, l.ffn_norm);
    // The residual is y from before the norm, so the layer's output is itself not normalised.
    return wav2vec2_ffn(b, f, y, w, d.ffn_activation, l);
}

}  // namespace vestral::nn
