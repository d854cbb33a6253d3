#pragma once
// Position-wise feed-forward steps: the biased two-projection form, bare or with a scale and residual, the
// gated form on adapter-aware projections, and the conformer half-step built from them.
#include <array>
#include <cstdint>
#include <optional>

#include "nn/linear.h"
#include "nn/norm.h"

namespace vestral::nn {

enum class FfnActivation : uint8_t { Gelu = 0, GeluErf = 1, Relu = 2, Silu = 3 };

// The activation's checked op: state checks naming it, the type check where it has one, the op.
CheckedTensor ffn_activation(RunnerGraph& graph, ggml_tensor* x, FfnActivation activation);
ggml_tensor* activate(GraphBuilder& b, ggml_tensor* x, FfnActivation activation, const char* label);

struct FfnStageLabels {
    const char* activation;
    const char* residual;
    const char* scale;  // required when a scale is given
};

// W_down·act(W_up·x + b_up) + b_down: the projector and adapter form, without a residual.
ggml_tensor* mlp(GraphBuilder& b, ggml_tensor* x, const FfnProjection& up, FfnActivation activation,
                 const char* activation_label, const FfnProjection& down);

// residual + scale·(W_down·act(W_up·x + b_up) + b_down).
ggml_tensor* ffn(GraphBuilder& b, ggml_tensor* x, ggml_tensor* residual, FfnActivation activation,
                 std::optional<float> scale, const FfnStageLabels& labels, const FfnProjection& up,
                 const FfnProjection& down);

// The two halves of each row of x [2·width, rows], as copies of their own. Labels: first view, second
// view, first copy, second copy.
struct Halves {
    ggml_tensor* first;
    ggml_tensor* second;
};
Halves split_halves(GraphBuilder& b, ggml_tensor* x, uint64_t width, uint64_t rows, const std::array<const char*, 4>& labels);

struct GatedProjection {
    ggml_tensor* weight;
    LoraPair lora;
};

struct GatedFfnLabels {
    const char *gate, *activation, *up, *product, *down, *residual;
    const char* scale = nullptr;  // required when a scale is given
    static constexpr GatedFfnLabels all(const char* s) { return {s, s, s, s, s, s, s}; }
};

// residual + scale·W_down·(act(W_gate·x) ⊙ (W_up·x)); only the down product may accumulate in f32,
// and only when `down_prefers_f32`.
ggml_tensor* gated_ffn(GraphBuilder& b, ggml_tensor* x, ggml_tensor* residual, FfnActivation activation,
                       const GatedProjection& gate, const GatedProjection& up, const GatedProjection& down,
                       const GatedFfnLabels& labels, bool down_prefers_f32 = true,
                       std::optional<float> scale = std::nullopt);

struct HalfStepFfnWeights {
    ggml_tensor* norm_weight;
    ggml_tensor* norm_bias;
    ggml_tensor* up_weight;
    ggml_tensor* up_bias;
    ggml_tensor* down_weight;
    ggml_tensor* down_bias;
};

struct HalfStepLabels {
    NormStageLabels norm;
    FfnStageLabels stages;
    const char* up_product;
    const char* up_bias;
    const char* down_product;
    const char* down_bias;
};

// x + scale·FFN(LayerNorm(x)) with SiLU.
ggml_tensor* ffn_half_step(GraphBuilder& b, ggml_tensor* x, float epsilon, float scale,
                           const HalfStepFfnWeights& weights, const HalfStepLabels& labels);
// Every step of the half-step (scale 0.5) under one label.
HalfStepLabels one_label_half_step(const char* label);

// The same for callers not on the builder.
Labelled<TensorHandle> ffn_graph(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* residual, FfnActivation activation,
                                 std::optional<float> scale, const FfnStageLabels& labels, const FfnProjection& up,
                                 const FfnProjection& down);
CheckedTensor gated_ffn_graph(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* residual, FfnActivation activation,
                              const GatedProjection& gate, const GatedProjection& up, const GatedProjection& down);
Labelled<TensorHandle> granite_ffn_half_step(RunnerGraph& graph, ggml_tensor* x, float epsilon,
                                             const HalfStepFfnWeights& weights, const char* step_label);

}  // namespace vestral::nn
