#include "nn/linear.h"

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/graph_compute.h"
#include "nn/labelled.h"

namespace vestral::nn {

using namespace ggml_runtime;

CheckedTensor linear_graph(RunnerGraph& graph, ggml_tensor* weight, ggml_tensor* x, const LoraPair& lora,
                           bool prefer_f32) {
    bool f32_precision = prefer_f32 && weight->type == GGML_TYPE_F16 && graph.f16_products_accumulate_f32 &&
                         x->type == GGML_TYPE_F32;
    auto y = checked_mul_mat(graph, weight, x, f32_precision);
    if (!y || lora.a == nullptr) return y;
    auto t = checked_mul_mat(graph, lora.a, x, false);
    if (!t) return t;
    auto u = checked_mul_mat(graph, lora.b, t->tensor, false);
    if (!u) return u;
    return checked_add(graph, y->tensor, u->tensor);
}

Labelled<TensorHandle> projection_with_bias(RunnerGraph& graph, ggml_tensor* input, const FfnProjection& p) {
    VESTRAL_NN_STEP(product, at(p.product_label, checked_mul_mat(graph, p.weight, input, p.prefer_f32)));
    return at(p.bias_label, checked_add(graph, product->tensor, p.bias));
}

Labelled<TensorHandle> linear_with_bias(RunnerGraph& graph, ggml_tensor* input, ggml_tensor* weight,
                                        ggml_tensor* bias, const char* label) {
    return projection_with_bias(graph, input, {weight, bias, false, label, label});
}

std::expected<void, LabelledGraphError> expand_side_by_side(RunnerGraph& g, std::initializer_list<ggml_tensor*> projections,
                                                            const char* label) {
    for (ggml_tensor* projection : projections) {
        if (auto ok = mark_side_effect_root_plain(g, projection); !ok) return std::unexpected(LabelledGraphError{label, std::move(ok.error())});
    }
    return {};
}

}  // namespace vestral::nn
