#pragma once
// Convolutions and the convolution + bias + activation block of the audio encoders' front ends.
#include "ggml_runtime/checked_ops/common.h"

namespace vestral::ggml_runtime {

class GraphBuilder;

struct Conv2dParams {
    uint64_t s0 = 1, s1 = 1, p0 = 0, p1 = 0, d0 = 1, d1 = 1;
};

enum class ConvKind : uint8_t { Conv1d, Conv2d, Depthwise2d };

// 0 gelu (tanh), 1 gelu_erf, 2 relu, 3 silu; any other value is gelu.
using ActivationKind = uint8_t;

CheckedTensor checked_conv_1d(RunnerGraph& graph, ggml_tensor* kernel, ggml_tensor* input, uint64_t stride,
                              uint64_t padding, uint64_t dilation);
CheckedTensor checked_conv_2d(RunnerGraph& graph, ggml_tensor* kernel, ggml_tensor* input, const Conv2dParams& p);
CheckedTensor checked_conv_2d_dw_direct(RunnerGraph& graph, ggml_tensor* kernel, ggml_tensor* input,
                                        const Conv2dParams& p);
// The same of an input whose pixels hold their channels adjacent; the result is laid out as [C, W, H, N].
CheckedTensor checked_conv_2d_dw_direct_channels(RunnerGraph& graph, ggml_tensor* kernel, ggml_tensor* input,
                                                 const Conv2dParams& p);

struct ConvStepLabels {
    const char* conv;
    const char* bias;
    const char* activation;  // no activation without its label
    const char* bias_shape = nullptr;  // a plain bias [C] is laid on the channel axis under this label
};

// Convolution (1-D uses s0, p0, d0), bias (none when null; [1, C] after a 1-D convolution, else
// [1, 1, C, 1]), activation; a failure carries its step's label.
ggml_tensor* conv_bias_activation(GraphBuilder& b, ConvKind kind, ggml_tensor* kernel, ggml_tensor* input,
                                  const Conv2dParams& params, ggml_tensor* bias, ActivationKind activation,
                                  const ConvStepLabels& labels);
Labelled<TensorHandle> conv_bias_activation(RunnerGraph& graph, ConvKind kind, ggml_tensor* kernel, ggml_tensor* input,
                                            const Conv2dParams& params, ggml_tensor* bias, ActivationKind activation,
                                            const ConvStepLabels& labels);

}  // namespace vestral::ggml_runtime
