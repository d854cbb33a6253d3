#pragma once
// The 2-D residual block of the ResNet-style speaker networks on [W, H, C] maps (W, the time
// axis, fastest): conv 3x3 + ReLU, conv 3x3, plus the input or its strided 1x1 projection, ReLU.
// Each batch norm is folded into the convolution before it when the runtime is built (nn/batch_norm.h).
#include <cstdint>

#include "nn/labelled.h"

namespace vestral::nn {

struct BasicBlock2dWeights {
    ggml_tensor *conv1, *bias1, *conv2, *bias2;  // kernels [kw, kh, in, out], biases [1, 1, out]
    ggml_tensor* shortcut = nullptr;             // 1x1, when the block changes width or stride
    ggml_tensor* shortcut_bias = nullptr;
    std::uint64_t stride = 1;                    // on both axes, by the first convolution and the shortcut
};

// A 3x3 convolution (padding 1) with its folded bias and a ReLU: the stem of such networks.
ggml_tensor* conv3x3_bias_relu(GraphBuilder& b, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, std::uint64_t stride,
                               const char* label);
ggml_tensor* basic_block_2d(GraphBuilder& b, ggml_tensor* x, const BasicBlock2dWeights& weights);

}  // namespace vestral::nn
