/*
 * Adds a two-convolution residual block to a graph through the builder; its first half is the same
 * 3x3 convolution with ReLU that callers can use alone.
 */
#include "nn/resnet2d.h"

#include "ggml_runtime/checked_ops/conv.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

constexpr ActivationKind kRelu = 2;

ggml_tensor* conv_bias(GraphBuilder& b, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, std::uint64_t stride,
                       std::uint64_t padding, const char* label) {
    return b.add(b.conv_2d(kernel, x, Conv2dParams{stride, stride, padding, padding, 1, 1}, label), bias, label);
}

}  // namespace

ggml_tensor* conv3x3_bias_relu(GraphBuilder& b, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, std::uint64_t stride,
                               const char* label) {
    return conv_bias_activation(b, ConvKind::Conv2d, kernel, x, Conv2dParams{stride, stride, 1, 1, 1, 1}, bias, kRelu,
                                {label, label, label});
}

ggml_tensor* basic_block_2d(GraphBuilder& b, ggml_tensor* x, const BasicBlock2dWeights& w) {
    ggml_tensor* first = conv3x3_bias_relu(b, x, w.conv1, w.bias1, w.stride, "resblock_conv1");
    ggml_tensor* second = conv_bias(b, first, w.conv2, w.bias2, 1, 1, "resblock_conv2");
    // Without a shortcut kernel x is added as it is, so stride must be 1 and the width unchanged.
    // Padding 0 on a 1x1 kernel keeps the sizes of both branches equal: at stride 2 a width of 80
    // becomes 40 here and in the padded 3x3 convolution.
    ggml_tensor* skip = w.shortcut ? conv_bias(b, x, w.shortcut, w.shortcut_bias, w.stride, 0, "resblock_shortcut") : x;
    return b.relu(b.add(second, skip, "resblock_residual"), "resblock_relu");
}

}  // namespace vestral::nn
