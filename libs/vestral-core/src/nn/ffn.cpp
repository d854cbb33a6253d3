#include "nn/ffn.h"

#include "common/assert.h"
#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "nn/labelled.h"
#include "nn/norm.h"

namespace vestral::nn {

using namespace ggml_runtime;

CheckedTensor ffn_activation(RunnerGraph& graph, ggml_tensor* x, FfnActivation activation) {
    switch (activation) {
        case FfnActivation::GeluErf: return checked_gelu_erf(graph, x);
        case FfnActivation::Relu: return checked_relu(graph, x);
        case FfnActivation::Silu: return checked_silu(graph, x);
        case FfnActivation::Gelu: break;
    }
    return checked_gelu(graph, x);
}

Labelled<TensorHandle> ffn_graph(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* residual, FfnActivation activation,
                                 std::optional<float> scale, const FfnStageLabels& labels, const FfnProjection& up,
                                 const FfnProjection& down) {
    VESTRAL_NN_STEP(hidden, projection_with_bias(graph, x, up));
    VESTRAL_NN_STEP(activated, at(labels.activation, ffn_activation(graph, hidden->tensor, activation)));
    VESTRAL_NN_STEP(projected, projection_with_bias(graph, activated->tensor, down));
    ggml_tensor* out = projected->tensor;
    if (scale) {
        auto scaled = checked_scale(graph, out, *scale);
        if (!scaled) {
            VESTRAL_ASSERT(labels.scale != nullptr, "scale step required");
            return std::unexpected(LabelledGraphError{labels.scale, std::move(scaled.error())});
        }
        out = scaled->tensor;
    }
    return at(labels.residual, checked_add(graph, out, residual));
}

CheckedTensor gated_ffn_graph(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* residual, FfnActivation activation,
                              const GatedProjection& gate, const GatedProjection& up, const GatedProjection& down) {
    auto g = linear_graph(graph, gate.weight, x, gate.lora, false);
    if (!g) return g;
    auto a = ffn_activation(graph, g->tensor, activation);
    if (!a) return a;
    auto u = linear_graph(graph, up.weight, x, up.lora, false);
    if (!u) return u;
    auto p = checked_mul(graph, a->tensor, u->tensor);
    if (!p) return p;
    auto d = linear_graph(graph, down.weight, p->tensor, down.lora, true);
    if (!d) return d;
    return checked_add(graph, d->tensor, residual);
}

Labelled<TensorHandle> granite_ffn_half_step(RunnerGraph& graph, ggml_tensor* x, float epsilon,
                                             const GraniteFfnWeights& w, const char* step_label) {
    VESTRAL_NN_STEP(normed, layer_norm_graph(graph, x, epsilon, w.norm_weight, w.norm_bias,
                                             {step_label, step_label, step_label}));
    return ffn_graph(graph, normed->tensor, x, FfnActivation::Silu, 0.5f, {step_label, step_label, step_label},
                     {w.up_weight, w.up_bias, false, step_label, step_label},
                     {w.down_weight, w.down_bias, false, step_label, step_label});
}

}  // namespace vestral::nn
