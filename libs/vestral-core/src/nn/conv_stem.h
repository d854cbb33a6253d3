#pragma once
// The 2-D convolution stems of the conformer encoders: stages of a full or depthwise convolution
// with its bias (a ReLU after the full ones), then each frame's channels flattened into one row.
#include <array>
#include <cstdint>

#include "nn/labelled.h"

namespace vestral::nn {

struct ConvStemStage {
    bool depthwise;
    ggml_runtime::Conv2dParams params;
    const char *conv, *bias, *relu;  // no ReLU without its label
    const char* bias_shape = nullptr;  // a plain bias [C_out] is laid on the channel axis under this label
};

// x [W, H, C, 1]; bias [1, 1, C_out, 1], or [C_out] given the stage's bias_shape label.
ggml_tensor* conv_stem_stage(GraphBuilder& b, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, const ConvStemStage& stage);

// [W, T, C, 1] → [width = W·C, T]: the channels of each frame side by side; labels: permute, copy, reshape.
ggml_tensor* flatten_channels(GraphBuilder& b, ggml_tensor* x, uint64_t width, uint64_t frames, const std::array<const char*, 3>& labels);

}  // namespace vestral::nn
