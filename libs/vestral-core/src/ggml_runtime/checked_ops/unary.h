#pragma once
// Activations and other one-input operations; every result has the input's type and shape.
#include "ggml_runtime/checked_ops/common.h"

namespace vestral::ggml_runtime {

CheckedTensor checked_cos(RunnerGraph& graph, ggml_tensor* x);
CheckedTensor checked_sin(RunnerGraph& graph, ggml_tensor* x);
CheckedTensor checked_log(RunnerGraph& graph, ggml_tensor* x);
CheckedTensor checked_sqrt(RunnerGraph& graph, ggml_tensor* x);
CheckedTensor checked_sqr(RunnerGraph& graph, ggml_tensor* x);
// The mean of each row (over the fastest axis): [1, ne1, ne2, ne3].
CheckedTensor checked_mean(RunnerGraph& graph, ggml_tensor* x);
CheckedTensor checked_gelu(RunnerGraph& graph, ggml_tensor* x);
CheckedTensor checked_gelu_erf(RunnerGraph& graph, ggml_tensor* x);
CheckedTensor checked_relu(RunnerGraph& graph, ggml_tensor* x);
CheckedTensor checked_silu(RunnerGraph& graph, ggml_tensor* x);
CheckedTensor checked_tanh(RunnerGraph& graph, ggml_tensor* x);
CheckedTensor checked_sigmoid(RunnerGraph& graph, ggml_tensor* x);
CheckedTensor checked_scale(RunnerGraph& graph, ggml_tensor* x, float factor);
CheckedTensor checked_swoosh(RunnerGraph& graph, ggml_tensor* x, float offset, float bias, float slope);
// act(x) ⊙ g with x and g the halves of each f32 row (swapped: x the second): [ne0 / 2, ne1, ne2, ne3].
CheckedTensor checked_glu(RunnerGraph& graph, ggml_tensor* x, ggml_glu_op op, bool swapped);

}  // namespace vestral::ggml_runtime
