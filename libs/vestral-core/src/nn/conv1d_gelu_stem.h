#pragma once
// The speech encoders' stem over a log-mel matrix: two 1-D convolutions, each with its bias and a
// GELU (tanh form), then the channels of each frame as one row: mel [T, mels] -> [width, T'].
#include "ggml_runtime/checked_ops/conv.h"
#include "nn/labelled.h"

namespace vestral::nn {

struct Conv1dGeluStage {
    ggml_tensor* kernel;
    ggml_tensor* bias;
    ggml_runtime::Conv2dParams params;  // s0, p0, d0
    ggml_runtime::ConvStepLabels labels;
};

// `transpose` and `copy` label turning [T', width] into frame rows.
ggml_tensor* conv1d_gelu_stem(GraphBuilder& b, ggml_tensor* mel, const Conv1dGeluStage& first, const Conv1dGeluStage& second,
                              const char* transpose, const char* copy);

}  // namespace vestral::nn
