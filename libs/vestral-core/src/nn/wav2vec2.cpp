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

ggml_tensor* grouped_conv1d(GraphBuilder& b, std::span<ggml_tensor* const> kernels, ggml_tensor* x, const GroupedConv1dSpec& s,
                            const char* label) {
    if (kernels.size() != s.groups || s.groups == 0) {
        b.refuse(label, "grouped conv1d needs one kernel per group");
        return x;
    }
    ggml_tensor* joined = nullptr;
    for (std::uint64_t group = 0; group < s.groups; ++group) {
        const std::uint64_t offset = group * s.in_channels_per_group * x->nb[1];
        ggml_tensor* part = b.cont(b.view_2d(x, s.length, s.in_channels_per_group, x->nb[1], offset, label), label);
        ggml_tensor* y = b.conv_1d(kernels[group], part, s.stride, s.padding, s.dilation, label);
        joined = joined == nullptr ? y : b.concat(joined, y, 1, label);
    }
    return joined;
}

Labelled<TensorHandle> wav2vec2_grouped_conv1d(RunnerGraph& graph, std::span<ggml_tensor* const> kernels, ggml_tensor* x,
                                               const GroupedConv1dSpec& spec, const char* label) {
    GraphBuilder b(graph);
    return b.result(grouped_conv1d(b, kernels, x, spec, label));
}

ggml_tensor* wav2vec2_self_attention(GraphBuilder& b, ggml_tensor* x, const Wav2Vec2LayerWeights& w, const Wav2Vec2LayerDims& d) {
    const HeadShape shape{d.head_dim, d.heads, d.frames};
    ggml_tensor* q = linear(b, x, w.q_w, w.q_b, "w2v2_attn_q");
    ggml_tensor* k = linear(b, x, w.k_w, w.k_b, "w2v2_attn_k");
    ggml_tensor* v = linear(b, x, w.v_w, w.v_b, "w2v2_attn_v");
    auto split = [&](ggml_tensor* t, const char* label) { return split_heads(b, t, shape, true, {label, label, label}); };
    ggml_tensor* qh = split(q, "w2v2_attn_q_heads");
    ggml_tensor* kh = split(k, "w2v2_attn_k_heads");
    ggml_tensor* vh = split(v, "w2v2_attn_v_heads");
    ggml_tensor* merged = softmax_attention(b, qh, kh, vh, nullptr, shape,
                                            {"w2v2_attn_scores",
                                             "w2v2_attn_softmax",
                                             {"w2v2_attn_v_t", "w2v2_attn_v_t", "w2v2_attn_context", "w2v2_attn_merge",
                                              "w2v2_attn_merge", "w2v2_attn_merge"}});
    return linear(b, merged, w.out_w, w.out_b, "w2v2_attn_out");
}

namespace {

ggml_tensor* wav2vec2_ffn(GraphBuilder& b, ggml_tensor* x, ggml_tensor* residual, const Wav2Vec2LayerWeights& w) {
    return ffn(b, x, residual, FfnActivation::GeluErf, std::nullopt, {"w2v2_ffn_gelu", "w2v2_ffn_residual", nullptr},
               {w.ffn_up_w, w.ffn_up_b, false, "w2v2_ffn_up", "w2v2_ffn_up_bias"},
               {w.ffn_down_w, w.ffn_down_b, false, "w2v2_ffn_down", "w2v2_ffn_down_bias"});
}

constexpr NormStageLabels kAttnNorm{"w2v2_attn_norm", "w2v2_attn_norm", "w2v2_attn_norm"};
constexpr NormStageLabels kFinalNorm{"w2v2_final_norm", "w2v2_final_norm", "w2v2_final_norm"};

}  // namespace

ggml_tensor* wav2vec2_post_norm_layer(GraphBuilder& b, ggml_tensor* x, const Wav2Vec2LayerWeights& w, const Wav2Vec2LayerDims& d) {
    ggml_tensor* y = b.add(x, wav2vec2_self_attention(b, x, w, d), "w2v2_attn_residual");
    ggml_tensor* n = layer_norm(b, y, d.norm_epsilon, w.attn_norm_w, w.attn_norm_b, kAttnNorm);
    return layer_norm(b, wav2vec2_ffn(b, n, n, w), d.norm_epsilon, w.final_norm_w, w.final_norm_b, kFinalNorm);
}

ggml_tensor* wav2vec2_pre_norm_layer(GraphBuilder& b, ggml_tensor* x, const Wav2Vec2LayerWeights& w, const Wav2Vec2LayerDims& d) {
    ggml_tensor* n = layer_norm(b, x, d.norm_epsilon, w.attn_norm_w, w.attn_norm_b, kAttnNorm);
    ggml_tensor* y = b.add(x, wav2vec2_self_attention(b, n, w, d), "w2v2_attn_residual");
    ggml_tensor* f = layer_norm(b, y, d.norm_epsilon, w.final_norm_w, w.final_norm_b, kFinalNorm);
    return wav2vec2_ffn(b, f, y, w);
}

Labelled<TensorHandle> wav2vec2_post_norm_layer(RunnerGraph& graph, ggml_tensor* x, const Wav2Vec2LayerWeights& w,
                                                const Wav2Vec2LayerDims& d) {
    GraphBuilder b(graph);
    return b.result(wav2vec2_post_norm_layer(b, x, w, d));
}

Labelled<TensorHandle> wav2vec2_pre_norm_layer(RunnerGraph& graph, ggml_tensor* x, const Wav2Vec2LayerWeights& w,
                                               const Wav2Vec2LayerDims& d) {
    GraphBuilder b(graph);
    return b.result(wav2vec2_pre_norm_layer(b, x, w, d));
}

}  // namespace vestral::nn
