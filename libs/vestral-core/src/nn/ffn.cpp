/*
 * Builds feed-forward branches as graph steps and adds each to its residual. The plain form goes
 * through mlp and the gated form multiplies two projections, but both end in add_branch, which
 * handles the optional scale. The half-step puts a layer norm in front of the plain form. The
 * RunnerGraph variants at the end wrap the same code in a local GraphBuilder and turn its state
 * into a returned result or error.
 */
#include "nn/ffn.h"

#include "common/assert.h"
#include "ggml_runtime/checked_ops/unary.h"

namespace vestral::nn {

using namespace ggml_runtime;

CheckedTensor ffn_activation(RunnerGraph& graph, ggml_tensor* x, FfnActivation activation) {
    switch (activation) {
        case FfnActivation::GeluErf: return checked_gelu_erf(graph, x);
        case FfnActivation::Relu: return checked_relu(graph, x);
        case FfnActivation::Silu: return checked_silu(graph, x);
        case FfnActivation::Gelu: break;
    }
    // Gelu leaves the switch to land here, so a value outside the enumerators also gets gelu and
    // no path ends without a return.
    return checked_gelu(graph, x);
}

namespace {

// residual + scale·branch, with no scale step when there is no scale.
ggml_tensor* add_branch(GraphBuilder& b, ggml_tensor* branch, ggml_tensor* residual, std::optional<float> scale,
                        const char* scale_label, const char* residual_label) {
    VESTRAL_ASSERT(!scale || scale_label != nullptr, "scale step required");
    // The test is for presence, not value: a scale of 1.0 still adds a scale step. With residual
    // 2, branch 3 and scale 0.5 an element becomes 3.5.
    return b.add(scale ? b.scale(branch, *scale, scale_label) : branch, residual, residual_label);
}

}  // namespace

ggml_tensor* activate(GraphBuilder& b, ggml_tensor* x, FfnActivation activation, const char* label) {
    return b.step(label, [&](RunnerGraph& g) { return ffn_activation(g, x, activation); });
}

ggml_tensor* mlp(GraphBuilder& b, ggml_tensor* x, const FfnProjection& up, FfnActivation activation,
                 const char* activation_label, const FfnProjection& down) {
    // Reads from the inside out: up projection, activation, down projection.
    return linear(b, activate(b, linear(b, x, up), activation, activation_label), down);
}

ggml_tensor* ffn(GraphBuilder& b, ggml_tensor* x, ggml_tensor* residual, FfnActivation activation,
                 std::optional<float> scale, const FfnStageLabels& labels, const FfnProjection& up,
                 const FfnProjection& down) {
    return add_branch(b, mlp(b, x, up, activation, labels.activation, down), residual, scale, labels.scale,
                      labels.residual);
}

Halves split_halves(GraphBuilder& b, ggml_tensor* x, uint64_t width, uint64_t rows, const std::array<const char*, 4>& labels) {
    // Strides are in bytes and take x as f32 with packed rows. For width 4 a row is 32 bytes, so
    // the second half of row 0 starts at byte 16 and that of row 1 at byte 48.
    const uint64_t row_bytes = 2 * width * sizeof(float);
    ggml_tensor* first = b.view_2d(x, width, rows, row_bytes, 0, labels[0]);
    ggml_tensor* second = b.view_2d(x, width, rows, row_bytes, width * sizeof(float), labels[1]);
    // Each view steps over the other half of every row, so its rows are not adjacent until copied.
    return {b.cont(first, labels[2]), b.cont(second, labels[3])};
}

ggml_tensor* gated_ffn(GraphBuilder& b, ggml_tensor* x, ggml_tensor* residual, FfnActivation activation,
                       const GatedProjection& gate, const GatedProjection& up, const GatedProjection& down,
                       const GatedFfnLabels& l, bool down_prefers_f32, std::optional<float> scale) {
    ggml_tensor* gated = activate(b, project(b, gate.weight, x, gate.lora, false, l.gate), activation, l.activation);
    // The product is elementwise, so the gate and up projections must yield matching shapes.
    ggml_tensor* product = b.mul(gated, project(b, up.weight, x, up.lora, false, l.up), l.product);
    return add_branch(b, project(b, down.weight, product, down.lora, down_prefers_f32, l.down), residual, scale, l.scale,
                      l.residual);
}

ggml_tensor* ffn_half_step(GraphBuilder& b, ggml_tensor* x, float epsilon, float scale,
                           const HalfStepFfnWeights& w, const HalfStepLabels& l) {
    ggml_tensor* normed = layer_norm(b, x, epsilon, w.norm_weight, w.norm_bias, l.norm);
    // The branch reads the normed rows while the residual is x itself, before the norm.
    return ffn(b, normed, x, FfnActivation::Silu, scale, l.stages,
               {w.up_weight, w.up_bias, false, l.up_product, l.up_bias},
               {w.down_weight, w.down_bias, false, l.down_product, l.down_bias});
}

// Only the pointer is stored, so the string must outlive every use of the labels.
HalfStepLabels one_label_half_step(const char* s) { return {{s, s, s}, {s, s, s}, s, s, s, s}; }

Labelled<TensorHandle> ffn_graph(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* residual, FfnActivation activation,
                                 std::optional<float> scale, const FfnStageLabels& labels, const FfnProjection& up,
                                 const FfnProjection& down) {
    GraphBuilder b(graph);
    return b.result(ffn(b, x, residual, activation, scale, labels, up, down));
}

CheckedTensor gated_ffn_graph(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* residual, FfnActivation activation,
                              const GatedProjection& gate, const GatedProjection& up, const GatedProjection& down) {
    GraphBuilder b(graph);
    ggml_tensor* out = gated_ffn(b, x, residual, activation, gate, up, down, GatedFfnLabels::all(""));
    // Status is read once, after all steps are requested and before the output is wrapped.
    // CheckedTensor carries no label, so only the inner error is passed on.
    if (auto ok = b.status(); !ok) return std::unexpected(std::move(ok.error().error));
    return TensorHandle{out, graph.context};
}

Labelled<TensorHandle> granite_ffn_half_step(RunnerGraph& graph, ggml_tensor* x, float epsilon,
                                             const HalfStepFfnWeights& w, const char* s) {
    GraphBuilder b(graph);
    return b.result(ffn_half_step(b, x, epsilon, 0.5f, w, one_label_half_step(s)));
}

}  // namespace vestral::nn
