#pragma once
// The graph-layer vocabulary of the network blocks, and the pairing of a step's result with the
// stage label of the step that produced it.
#include "ggml_runtime/checked_ops/common.h"

namespace vestral::nn {

using ggml_runtime::CheckedTensor;
using ggml_runtime::Labelled;
using ggml_runtime::LabelledGraphError;
using ggml_runtime::RunnerGraph;
using ggml_runtime::TensorHandle;

inline ggml_runtime::Labelled<ggml_runtime::TensorHandle> at(const char* label, ggml_runtime::CheckedTensor result) {
    if (!result) return std::unexpected(ggml_runtime::LabelledGraphError{label, std::move(result.error())});
    return *result;
}

inline ggml_runtime::LabelledGraphError labelled_refusal(const char* label, const char* reason) {
    return {label, ggml_runtime::graph_error::unsupported(reason)};
}

}  // namespace vestral::nn

// Binds `var` to the value of a labelled step, returning its failure from the enclosing function.
#define VESTRAL_NN_STEP(var, expr) \
    auto var = (expr);             \
    if (!var) return std::unexpected(std::move(var.error()))
