#pragma once
// Piecewise-linear activations built from one ReLU: the leaky ReLU and the absolute value.
#include "nn/labelled.h"

namespace vestral::nn {

// x for x >= 0, slope·x below: relu(x)·(1 − slope) + slope·x.
Labelled<TensorHandle> leaky_relu(RunnerGraph& graph, ggml_tensor* x, float slope);
// |x| = 2·relu(x) − x.
Labelled<TensorHandle> absolute_value(RunnerGraph& graph, ggml_tensor* x);

}  // namespace vestral::nn
