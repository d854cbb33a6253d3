#pragma once
// A depthwise convolution along time over [channels, T] rows, run as the direct depthwise 2-D
// convolution on a one-row image, "same" padding for odd kernels.
#include <array>
#include <cstdint>

#include "nn/labelled.h"

namespace vestral::nn {

// Labels: kernel reshape, input permute, convolution, permute back.
using DepthwiseTimeConvLabels = std::array<const char*, 4>;

// `x` is [channels, T] with rows of any stride; `kernel` holds kernel_len × channels elements, the
// taps of one channel adjacent. Returns [channels, T, 1, 1], contiguous (a view of the convolution).
ggml_tensor* depthwise_time_conv(GraphBuilder& b, ggml_tensor* x, ggml_tensor* kernel, uint64_t channels,
                                 uint64_t kernel_len, const DepthwiseTimeConvLabels& labels);

}  // namespace vestral::nn
