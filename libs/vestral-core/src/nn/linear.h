#pragma once
// Graph projections: W·x with an optional low-rank adapter, and W·x + b with a stage label.
#include <initializer_list>

#include "nn/labelled.h"

namespace vestral::nn {

// A low-rank adapter: `a` [in, rank], `b` [rank, out] with the adapter's scale already folded in.
// Without `a` the pair is absent.
struct LoraPair {
    ggml_tensor* a = nullptr;
    ggml_tensor* b = nullptr;
};

// W·x (+ b·(a·x)). The main product accumulates in f32 only when the caller prefers it, W is f16, x
// is f32 and the graph's switch allows it; the adapter products stay at default precision.
ggml_tensor* project(GraphBuilder& b, ggml_tensor* weight, ggml_tensor* x, const LoraPair& lora, bool prefer_f32,
                     const char* label);

// One biased projection of a feed-forward step; `prefer_f32` goes straight to the product unless an
// adapter pair is given, which takes `project`'s product instead.
struct FfnProjection {
    ggml_tensor* weight;
    ggml_tensor* bias;
    bool prefer_f32;
    const char* product_label;
    const char* bias_label;
    LoraPair lora{};
};

ggml_tensor* linear(GraphBuilder& b, ggml_tensor* input, const FfnProjection& projection);
// The same, without the add when there is no bias.
ggml_tensor* linear_optional_bias(GraphBuilder& b, ggml_tensor* input, const FfnProjection& projection);
// weight·input + bias at default precision, every failure under `label`.
ggml_tensor* linear(GraphBuilder& b, ggml_tensor* input, ggml_tensor* weight, ggml_tensor* bias, const char* label);

// Expands the projections of one input into the graph first, in this order: adjacent, they run side
// by side with one wait for all of them instead of one each.
bool expand_side_by_side(GraphBuilder& b, std::initializer_list<ggml_tensor*> projections, const char* label);

// The same for callers not on the builder.
CheckedTensor linear_graph(RunnerGraph& graph, ggml_tensor* weight, ggml_tensor* x, const LoraPair& lora,
                           bool prefer_f32);

}  // namespace vestral::nn
