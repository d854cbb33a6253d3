#include "nn/resnet2d.h"

#include <fmt/format.h>

#include <cmath>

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

std::expected<FoldedConv2d, std::string> fold_batch_norm_2d(std::span<const float> kernel, std::span<const std::uint64_t> shape,
                                                            std::span<const float> gamma, std::span<const float> beta,
                                                            std::span<const float> mean, std::span<const float> variance, float epsilon) {
    if (shape.size() != 4) return std::unexpected(fmt::format("a 2-D kernel has rank 4, not {}", shape.size()));
    const std::uint64_t out = shape[0], per = shape[1] * shape[2] * shape[3];
    if (kernel.size() != out * per) return std::unexpected(fmt::format("the kernel holds {} values, its shape {}", kernel.size(), out * per));
    for (std::span<const float> v : {gamma, beta, mean, variance}) {
        if (v.size() != out) return std::unexpected(fmt::format("a batch norm of {} channels follows a convolution of {}", v.size(), out));
    }
    FoldedConv2d folded{std::vector<float>(kernel.size()), std::vector<float>(out)};
    for (std::uint64_t o = 0; o < out; ++o) {
        const double scale = double(gamma[o]) / std::sqrt(double(variance[o]) + double(epsilon));
        if (!std::isfinite(scale)) return std::unexpected(fmt::format("batch norm channel {} has no finite scale", o));
        for (std::uint64_t i = 0; i < per; ++i) folded.kernel[o * per + i] = static_cast<float>(double(kernel[o * per + i]) * scale);
        folded.bias[o] = static_cast<float>(double(beta[o]) - double(mean[o]) * scale);
    }
    return folded;
}

ggml_tensor* conv3x3_bias_relu(GraphBuilder& b, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, std::uint64_t stride,
                               const char* label) {
    return conv_bias_activation(b, ConvKind::Conv2d, kernel, x, Conv2dParams{stride, stride, 1, 1, 1, 1}, bias, kRelu,
                                {label, label, label});
}

ggml_tensor* basic_block_2d(GraphBuilder& b, ggml_tensor* x, const BasicBlock2dWeights& w) {
    ggml_tensor* first = conv3x3_bias_relu(b, x, w.conv1, w.bias1, w.stride, "resblock_conv1");
    ggml_tensor* second = conv_bias(b, first, w.conv2, w.bias2, 1, 1, "resblock_conv2");
    ggml_tensor* skip = w.shortcut ? conv_bias(b, x, w.shortcut, w.shortcut_bias, w.stride, 0, "resblock_shortcut") : x;
    return b.relu(b.add(second, skip, "resblock_residual"), "resblock_relu");
}

}  // namespace vestral::nn
