#pragma once
// Position-wise feed-forward steps: the biased two-projection form with an optional scale, the
// gated form on adapter-aware projections, and the conformer half-step built from them.
#include <cstdint>
#include <optional>

#include "nn/linear.h"

namespace vestral::nn {

enum class FfnActivation : uint8_t { Gelu = 0, GeluErf = 1, Relu = 2, Silu = 3 };

// The activation's checked op: state checks naming it, the type check where it has one, the op.
CheckedTensor ffn_activation(RunnerGraph& graph, ggml_tensor* x, FfnActivation activation);

struct FfnStageLabels {
    const char* activation;
    const char* residual;
    const char* scale;  // required when a scale is given
};

// residual + scale·(W_down·act(W_up·x + b_up) + b_down).
Labelled<TensorHandle> ffn_graph(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* residual, FfnActivation activation,
                                 std::optional<float> scale, const FfnStageLabels& labels, const FfnProjection& up,
                                 const FfnProjection& down);

struct GatedProjection {
    ggml_tensor* weight;
    LoraPair lora;
};

// residual + W_down·(act(W_gate·x) ⊙ (W_up·x)); only the down product may accumulate in f32.
CheckedTensor gated_ffn_graph(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* residual, FfnActivation activation,
                              const GatedProjection& gate, const GatedProjection& up, const GatedProjection& down);

struct GraniteFfnWeights {
    ggml_tensor* norm_weight;
    ggml_tensor* norm_bias;
    ggml_tensor* up_weight;
    ggml_tensor* up_bias;
    ggml_tensor* down_weight;
    ggml_tensor* down_bias;
};
// x + 0.5·FFN(LayerNorm(x)) with SiLU; every failure carries the one step label.
Labelled<TensorHandle> granite_ffn_half_step(RunnerGraph& graph, ggml_tensor* x, float epsilon,
                                             const GraniteFfnWeights& weights, const char* step_label);

}  // namespace vestral::nn
