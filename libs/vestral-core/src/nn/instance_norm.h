#pragma once
// Instance normalisation of 1-D feature maps x [T, C, B] (T, the time axis, fastest): each channel of
// each batch item to zero mean and unit (biased) variance over time, then the per-channel affine
// weight and bias, both [1, C].
#include "nn/labelled.h"

namespace vestral::nn {

ggml_tensor* instance_norm_1d(GraphBuilder& b, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float epsilon);

}  // namespace vestral::nn
