#pragma once
// Statistics pooling of the speaker networks: per row of x [T, R] (T, the time axis, fastest) its
// mean and unbiased standard deviation over time, as [2R]: the R means, then the R deviations.
// A single frame has no spread: its deviations are 0.
#include "nn/labelled.h"

namespace vestral::nn {

ggml_tensor* mean_std_pooling(GraphBuilder& b, ggml_tensor* x);

}  // namespace vestral::nn
