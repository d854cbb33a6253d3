#include "nn/wav2vec2.h"

#include <fmt/format.h>

#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "nn/ffn.h"
#include "nn/linear.h"
#include "nn/norm.h"

namespace vestral::nn {

using namespace ggml_runtime;

std::expected<std::vector<float>, std::string> normalize_pos_conv_weight(std::span<const float> g, std::span<const float> v,
                                                                         std::span<const std::uint64_t> v_shape) {
    if (v_shape.size() != 3) return std::unexpected(fmt::format("weight-norm direction rank {} != 3", v_shape.size()));
    const std::uint64_t outer = v_shape[0] * v_shape[1], k = v_shape[2];
    if (v.size() != outer * k) return std::unexpected(fmt::format("weight-norm direction holds {} values, expected {}", v.size(), outer * k));
    if (g.size() != k) return std::unexpected(fmt::format("weight-norm magnitude holds {} values, expected {}", g.size(), k));
    std::vector<double> norms(k, 0.0);
    for (std::uint64_t r = 0; r < outer; ++r) {
        for (std::uint64_t i = 0; i < k; ++i) norms[i] += double(v[r * k + i]) * double(v[r * k + i]);
    }
    for (std::uint64_t i = 0; i < k; ++i) {
        norms[i] = std::sqrt(norms[i]);
        if (!(norms[i] > 0)) return std::unexpected(fmt::format("weight-norm direction is zero at kernel position {}", i));
    }
    std::vector<float> out(v.size());
    for (std::uint64_t r = 0; r < outer; ++r) {
        for (std::uint64_t i = 0; i < k; ++i) out[r * k + i] = static_cast<float>(double(g[i]) * double(v[r * k + i]) / norms[i]);
    }
    return out;
}

Labelled<TensorHandle> wav2vec2_grouped_conv1d(RunnerGraph& g, std::span<ggml_tensor* const> kernels, ggml_tensor* x, const GroupedConv1dSpec& s,
                                               const char* label) {
    if (kernels.size() != s.groups || s.groups == 0) return std::unexpected(labelled_refusal(label, "grouped conv1d needs one kernel per group"));
    ggml_tensor* joined = nullptr;
    for (std::uint64_t group = 0; group < s.groups; ++group) {
        const std::uint64_t offset = group * s.in_channels_per_group * x->nb[1];
        VESTRAL_NN_STEP(part, at(label, checked_view_2d(g, x, s.length, s.in_channels_per_group, x->nb[1], offset)));
        VESTRAL_NN_STEP(input, at(label, checked_cont(g, part->tensor)));
        VESTRAL_NN_STEP(y, at(label, checked_conv_1d(g, kernels[group], input->tensor, s.stride, s.padding, s.dilation)));
        if (joined == nullptr) {
            joined = y->tensor;
            continue;
        }
        VESTRAL_NN_STEP(next, at(label, checked_concat(g, joined, y->tensor, 1)));
        joined = next->tensor;
    }
    return TensorHandle{joined};
}

Labelled<TensorHandle> wav2vec2_self_attention(RunnerGraph& g, ggml_tensor* x, const Wav2Vec2LayerWeights& w, const Wav2Vec2LayerDims& d) {
    const HeadShape shape{d.head_dim, d.heads, d.frames};
    VESTRAL_NN_STEP(q, linear_with_bias(g, x, w.q_w, w.q_b, "w2v2_attn_q"));
    VESTRAL_NN_STEP(k, linear_with_bias(g, x, w.k_w, w.k_b, "w2v2_attn_k"));
    VESTRAL_NN_STEP(v, linear_with_bias(g, x, w.v_w, w.v_b, "w2v2_attn_v"));
    auto split = [&](ggml_tensor* t, const char* label) {
        return reshape_3d_permute(g, t, d.head_dim, d.heads, d.frames, {0, 2, 1, 3}, true, {label, label, label});
    };
    VESTRAL_NN_STEP(qh, split(q->tensor, "w2v2_attn_q_heads"));
    VESTRAL_NN_STEP(kh, split(k->tensor, "w2v2_attn_k_heads"));
    VESTRAL_NN_STEP(vh, split(v->tensor, "w2v2_attn_v_heads"));
    const float scale = 1.0f / std::sqrt(static_cast<float>(d.head_dim));
    VESTRAL_NN_STEP(scores, at("w2v2_attn_scores", checked_mul_mat(g, kh->tensor, qh->tensor, false)));
    VESTRAL_NN_STEP(probs, at("w2v2_attn_softmax", checked_soft_max_ext(g, scores->tensor, nullptr, scale, 0.0f)));
    VESTRAL_NN_STEP(merged, merge_attention_values(g, vh->tensor, probs->tensor, shape,
                                                   {"w2v2_attn_v_t", "w2v2_attn_v_t", "w2v2_attn_context", "w2v2_attn_merge", "w2v2_attn_merge",
                                                    "w2v2_attn_merge"}));
    return linear_with_bias(g, merged->tensor, w.out_w, w.out_b, "w2v2_attn_out");
}

namespace {

Labelled<TensorHandle> wav2vec2_ffn(RunnerGraph& g, ggml_tensor* x, ggml_tensor* residual, const Wav2Vec2LayerWeights& w) {
    return ffn_graph(g, x, residual, FfnActivation::GeluErf, std::nullopt, {"w2v2_ffn_gelu", "w2v2_ffn_residual", nullptr},
                     {w.ffn_up_w, w.ffn_up_b, false, "w2v2_ffn_up", "w2v2_ffn_up_bias"},
                     {w.ffn_down_w, w.ffn_down_b, false, "w2v2_ffn_down", "w2v2_ffn_down_bias"});
}

}  // namespace

Labelled<TensorHandle> wav2vec2_post_norm_layer(RunnerGraph& g, ggml_tensor* x, const Wav2Vec2LayerWeights& w, const Wav2Vec2LayerDims& d) {
    VESTRAL_NN_STEP(a, wav2vec2_self_attention(g, x, w, d));
    VESTRAL_NN_STEP(y, at("w2v2_attn_residual", checked_add(g, x, a->tensor)));
    VESTRAL_NN_STEP(n, layer_norm_graph(g, y->tensor, d.norm_epsilon, w.attn_norm_w, w.attn_norm_b, {"w2v2_attn_norm", "w2v2_attn_norm", "w2v2_attn_norm"}));
    VESTRAL_NN_STEP(f, wav2vec2_ffn(g, n->tensor, n->tensor, w));
    return layer_norm_graph(g, f->tensor, d.norm_epsilon, w.final_norm_w, w.final_norm_b, {"w2v2_final_norm", "w2v2_final_norm", "w2v2_final_norm"});
}

Labelled<TensorHandle> wav2vec2_pre_norm_layer(RunnerGraph& g, ggml_tensor* x, const Wav2Vec2LayerWeights& w, const Wav2Vec2LayerDims& d) {
    VESTRAL_NN_STEP(n, layer_norm_graph(g, x, d.norm_epsilon, w.attn_norm_w, w.attn_norm_b, {"w2v2_attn_norm", "w2v2_attn_norm", "w2v2_attn_norm"}));
    VESTRAL_NN_STEP(a, wav2vec2_self_attention(g, n->tensor, w, d));
    VESTRAL_NN_STEP(y, at("w2v2_attn_residual", checked_add(g, x, a->tensor)));
    VESTRAL_NN_STEP(f, layer_norm_graph(g, y->tensor, d.norm_epsilon, w.final_norm_w, w.final_norm_b, {"w2v2_final_norm", "w2v2_final_norm", "w2v2_final_norm"}));
    return wav2vec2_ffn(g, f->tensor, y->tensor, w);
}

}  // namespace vestral::nn
