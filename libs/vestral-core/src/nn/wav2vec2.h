#pragma once
// The wav2vec2-style encoder's blocks: the weights of a feature extractor layer, the weight-norm
// fold of its positional kernel, the grouped 1-D convolution over time and the convolutional
// positional embedding, unmasked self-attention, and the post-norm and pre-norm ("stable")
// transformer layers.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "nn/ffn.h"
#include "nn/labelled.h"

namespace vestral::nn {

// w = g · v / ‖v‖ in f64, the norm over all dims but the last of v [O, I, K] (outermost first),
// one g per kernel position.
std::expected<std::vector<float>, std::string> normalize_pos_conv_weight(std::span<const float> g, std::span<const float> v,
                                                                         std::span<const std::uint64_t> v_shape);

struct GroupedConv1dSpec {
    std::uint64_t groups, length, in_channels_per_group, out_channels_per_group, stride, padding, dilation;
};

// x [length, groups·in] (time fastest), kernels: one [K, in, out] f16 per group → [frames, groups·out].
ggml_tensor* wav2vec2_grouped_conv1d(GraphBuilder& b, std::span<ggml_tensor* const> kernels, ggml_tensor* x,
                                     const GroupedConv1dSpec& spec, const char* label);

// One convolution of the feature extractor; bias and norm are optional.
struct Wav2Vec2ExtractorLayer {
    ggml_tensor* kernel = nullptr;  // f16 [width, in, out]
    ggml_tensor* bias = nullptr;
    ggml_tensor* norm_w = nullptr;
    ggml_tensor* norm_b = nullptr;
};

// One extractor convolution over x [L, C_in] (time fastest) with the given stride: the
// convolution, its bias, a layer norm over the channels when the layer has one, GELU → [L', C_out].
ggml_tensor* wav2vec2_extractor_conv(GraphBuilder& b, ggml_tensor* x, const Wav2Vec2ExtractorLayer& layer, std::uint64_t stride,
                                                float norm_epsilon);

// One grouped convolution of the positional embedding.
struct Wav2Vec2PositionalConv {
    std::vector<ggml_tensor*> group_kernels;  // f16 [K, H/G, H/G] each
    ggml_tensor* bias = nullptr;
};

struct Wav2Vec2PositionalDims {
    std::uint64_t hidden_size, groups, kernel_width, frames;
    float norm_epsilon;
};

// The positional embedding of x [H, T], [H, T]. One convolution (wav2vec2): conv, the first T
// frames, GELU. A stack (data2vec-audio): per convolution conv, the same crop for an even width,
// a norm without affine parameters, GELU.
ggml_tensor* wav2vec2_positional_embedding(GraphBuilder& b, ggml_tensor* x, std::span<const Wav2Vec2PositionalConv> convs,
                                           const Wav2Vec2PositionalDims& dims);

struct Wav2Vec2LayerWeights {
    ggml_tensor *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *out_w, *out_b;
    ggml_tensor *attn_norm_w, *attn_norm_b, *ffn_up_w, *ffn_up_b, *ffn_down_w, *ffn_down_b, *final_norm_w, *final_norm_b;
};

struct Wav2Vec2LayerDims {
    std::uint64_t hidden_size, heads, head_dim, frames;
    float norm_epsilon;
    FfnActivation ffn_activation = FfnActivation::GeluErf;
};

// Self-attention of x [H, T] with the output projection: [H, T]. A score bias [T, T, heads or 1]
// is added to the scaled scores before the softmax.
ggml_tensor* wav2vec2_self_attention(GraphBuilder& b, ggml_tensor* x, const Wav2Vec2LayerWeights& w, const Wav2Vec2LayerDims& dims,
                                     ggml_tensor* score_bias = nullptr);
// The score bias of a layer from its normalised attention input [H, T].
using Wav2Vec2ScoreBias = std::function<ggml_tensor*(GraphBuilder&, ggml_tensor* normed)>;
// LN(x + attn(x)), then LN(x + ffn(x)).
ggml_tensor* wav2vec2_post_norm_layer(GraphBuilder& b, ggml_tensor* x, const Wav2Vec2LayerWeights& w, const Wav2Vec2LayerDims& dims);
// x + attn(LN(x)), then x + ffn(LN(x)). A layer without a query projection has no attention step.
ggml_tensor* wav2vec2_pre_norm_layer(GraphBuilder& b, ggml_tensor* x, const Wav2Vec2LayerWeights& w, const Wav2Vec2LayerDims& dims,
                                     const Wav2Vec2ScoreBias& score_bias = {});

// A layer's tensors under their published names below the layer's prefix, in the order of
// Wav2Vec2LayerWeights' fields (the attention's eight first).
inline constexpr std::array<const char*, 16> kWav2Vec2LayerTensorNames = {
    ".attention.q_proj.weight", ".attention.q_proj.bias", ".attention.k_proj.weight", ".attention.k_proj.bias",
    ".attention.v_proj.weight", ".attention.v_proj.bias", ".attention.out_proj.weight", ".attention.out_proj.bias",
    ".layer_norm.weight", ".layer_norm.bias", ".feed_forward.intermediate_dense.weight", ".feed_forward.intermediate_dense.bias",
    ".feed_forward.output_dense.weight", ".feed_forward.output_dense.bias", ".final_layer_norm.weight", ".final_layer_norm.bias"};

// The layer below `prefix`, each tensor `tensor(name)`; without `attention` (pruned away) the
// attention's tensors stay null.
template <class Tensor>
Wav2Vec2LayerWeights published_wav2vec2_layer(const std::string& prefix, bool attention, Tensor&& tensor) {
    std::array<ggml_tensor*, 16> t{};
    for (std::size_t i = attention ? 0 : 8; i < t.size(); ++i) t[i] = tensor(prefix + kWav2Vec2LayerTensorNames[i]);
    return {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11], t[12], t[13], t[14], t[15]};
}

}  // namespace vestral::nn
