#pragma once
// The graph-layer vocabulary of the network blocks: the graph builder they are built on, and the
// pairing of a step's result with the stage label of the step that produced it, which the
// labelled forms of the blocks return for callers not yet on the builder.
#include "ggml_runtime/checked_ops/common.h"
#include "ggml_runtime/graph_builder.h"

namespace vestral::nn {

using ggml_runtime::GraphBuilder;

using ggml_runtime::CheckedTensor;
using ggml_runtime::Labelled;
using ggml_runtime::LabelledGraphError;
using ggml_runtime::RunnerGraph;
using ggml_runtime::TensorHandle;

inline ggml_runtime::Labelled<ggml_runtime::TensorHandle> at(const char* label, ggml_runtime::CheckedTensor result) {
    if (!result) return std::unexpected(ggml_runtime::LabelledGraphError{label, std::move(result.error())});
    return *result;
}

// A block's outputs once built, or the builder's first failure.
template <class T>
Labelled<T> built(const GraphBuilder& b, T value) {
    if (auto ok = b.status(); !ok) return std::unexpected(std::move(ok.error()));
    return value;
}

// A tensor the caller uploads before each compute: created under `create`, marked under `mark`.
inline ggml_tensor* declare_input(GraphBuilder& b, ggml_type type, std::initializer_list<uint64_t> dims, const char* name, const char* create,
                                  const char* mark) {
    ggml_tensor* t = b.new_tensor(type, dims, name, create);
    b.set_input({t}, mark);
    return t;
}

}  // namespace vestral::nn

// Binds `var` to the value of a labelled step, returning its failure from the enclosing function.
#define VESTRAL_NN_STEP(var, expr) \
    auto var = (expr);             \
    if (!var) return std::unexpected(std::move(var.error()))
