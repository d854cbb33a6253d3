/*
 * Adds matrix products to a graph, with an optional low-rank adapter path and an optional bias
 * add. The biased forms all go through `product`, which turns to `project` only when an adapter is
 * present. Failures are not returned step by step: they stay in the builder, and `linear_graph`
 * turns them into an error at the end.
 */
#include "nn/linear.h"

namespace vestral::nn {

ggml_tensor* project(GraphBuilder& b, ggml_tensor* weight, ggml_tensor* x, const LoraPair& lora, bool prefer_f32,
                     const char* label) {
    // The ok and null tests must come first, since the later terms read the types of both tensors.
    const bool f32_precision = prefer_f32 && b.ok() && weight != nullptr && x != nullptr &&
                               weight->type == GGML_TYPE_F16 && b.graph().f16_products_accumulate_f32 &&
                               x->type == GGML_TYPE_F32;
    ggml_tensor* y = b.mul_mat(weight, x, label, f32_precision);
    if (lora.a == nullptr) return y;
    // For x of [in, n] this gives [rank, n], which lora.b then widens to [out, n], the shape of
    // the main product.
    ggml_tensor* down = b.mul_mat(lora.a, x, label);
    return b.add(y, b.mul_mat(lora.b, down, label), label);
}

namespace {

ggml_tensor* product(GraphBuilder& b, ggml_tensor* input, const FfnProjection& p) {
    return p.lora.a != nullptr ? project(b, p.weight, input, p.lora, p.prefer_f32, p.product_label)
                               : b.mul_mat(p.weight, input, p.product_label, p.prefer_f32);
}

}  // namespace

ggml_tensor* linear(GraphBuilder& b, ggml_tensor* input, const FfnProjection& p) { return b.add(product(b, input, p), p.bias, p.bias_label); }

ggml_tensor* linear_optional_bias(GraphBuilder& b, ggml_tensor* input, const FfnProjection& p) {
    ggml_tensor* y = product(b, input, p);
    return p.bias == nullptr ? y : b.add(y, p.bias, p.bias_label);
}

ggml_tensor* linear(GraphBuilder& b, ggml_tensor* input, ggml_tensor* weight, ggml_tensor* bias, const char* label) {
    // The adapter is left at its empty default, so this takes the plain product.
    return linear(b, input, {weight, bias, false, label, label});
}

bool expand_side_by_side(GraphBuilder& b, std::initializer_list<ggml_tensor*> projections, const char* label) {
    for (ggml_tensor* projection : projections) b.expand_first(projection, label);
    return b.ok();
}

CheckedTensor linear_graph(RunnerGraph& graph, ggml_tensor* weight, ggml_tensor* x, const LoraPair& lora,
                           bool prefer_f32) {
    GraphBuilder b(graph);
    ggml_tensor* y = project(b, weight, x, lora, prefer_f32, "");
    // Only the inner error leaves here, so the empty label above is never seen.
    if (auto ok = b.status(); !ok) return std::unexpected(std::move(ok.error().error));
    return TensorHandle{y, graph.context};
}

}  // namespace vestral::nn
