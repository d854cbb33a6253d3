#pragma once
// Piecewise-linear activations built from one ReLU: the leaky ReLU and the absolute value.
#include "nn/labelled.h"

namespace vestral::nn {

// x for x >= 0, slope·x below: relu(x)·(1 − slope) + slope·x.
ggml_tensor* leaky_relu(GraphBuilder& b, ggml_tensor* x, float slope);
// |x| = 2·relu(x) − x.
ggml_tensor* absolute_value(GraphBuilder& b, ggml_tensor* x);

}  // namespace vestral::nn
