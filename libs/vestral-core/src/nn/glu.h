#pragma once
// The gated linear unit of convolution modules: each row's first half gated by the sigmoid of its second.
#include "nn/labelled.h"

namespace vestral::nn {

// first ⊙ σ(second) of x [2·width, ...]: [width, ...], one node reading both halves in place.
ggml_tensor* glu(GraphBuilder& b, ggml_tensor* x, const char* label);

}  // namespace vestral::nn
