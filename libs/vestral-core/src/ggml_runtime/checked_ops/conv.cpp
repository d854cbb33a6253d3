/*
 * Adds convolutions to a runner's graph and chains them with an optional bias and activation. The
 * checked functions test operands and integer parameters, then narrow the parameters to the int
 * arguments ggml takes. conv_bias_activation works one level higher, on a GraphBuilder, and its
 * overload for a graph supplies that builder and returns its labelled result.
 */
#include "ggml_runtime/checked_ops/conv.h"

#include <limits>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_builder.h"

namespace vestral::ggml_runtime {

namespace {

// Bounds every parameter before its cast to int. Without it a stride of 4294967297 would arrive in
// ggml as 1.
constexpr uint64_t kMaxConvInt = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// ggml divides by strides and dilations when it sizes the output, so 0 is refused as well.
Checked conv_ints(std::initializer_list<uint64_t> strides, std::initializer_list<uint64_t> paddings,
                  std::initializer_list<uint64_t> dilations) {
    // Strides are judged first, then paddings, then dilations, so the first offender in that order
    // sets the message.
    for (uint64_t s : strides) {
        if (s > kMaxConvInt) return refuse("conv stride exceeds ggml int boundary");
        if (s == 0) return refuse("conv stride must be positive");
    }
    // Zero is valid here, unlike for strides and dilations, since it simply means no padding.
    for (uint64_t p : paddings) {
        if (p > kMaxConvInt) return refuse("conv padding exceeds ggml int boundary");
    }
    for (uint64_t d : dilations) {
        if (d > kMaxConvInt) return refuse("conv dilation exceeds ggml int boundary");
        if (d == 0) return refuse("conv dilation must be positive");
    }
    return {};
}

using Conv2dOp = ggml_tensor* (*)(ggml_context*, ggml_tensor*, ggml_tensor*, int, int, int, int, int, int);

// Shared body of the three 2-D variants, which differ only in the ggml function passed as op and
// in the label used for errors.
CheckedTensor conv_2d(RunnerGraph& graph, const char* label, Conv2dOp op, ggml_tensor* kernel, ggml_tensor* input,
                      const Conv2dParams& p) {
    if (auto c = entry_checks(graph, label, {kernel, input}); !c) return std::unexpected(c.error());
    // The kernel may be half precision, while the input has to be F32.
    if (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) return refuse("operation input type is unsupported");
    if (input->type != GGML_TYPE_F32) return refuse("operation requires a specific tensor element type");
    if (auto c = conv_ints({p.s0, p.s1}, {p.p0, p.p1}, {p.d0, p.d1}); !c) return std::unexpected(c.error());
    return graph_result(graph,
                        op(graph.context, kernel, input, int(p.s0), int(p.s1), int(p.p0), int(p.p1), int(p.d0), int(p.d1)),
                        label);
}

}  // namespace

CheckedTensor checked_conv_1d(RunnerGraph& graph, ggml_tensor* kernel, ggml_tensor* input, uint64_t stride,
                              uint64_t padding, uint64_t dilation) {
    if (auto c = entry_checks(graph, "ggml_conv_1d", {kernel, input}); !c) return std::unexpected(c.error());
    // The single stride, padding and dilation go through the same rules as the 2-D pairs, as lists
    // of one.
    if (auto c = conv_ints({stride}, {padding}, {dilation}); !c) return std::unexpected(c.error());
    return graph_result(graph, ggml_conv_1d(graph.context, kernel, input, int(stride), int(padding), int(dilation)),
                        "ggml_conv_1d");
}

CheckedTensor checked_conv_2d(RunnerGraph& graph, ggml_tensor* kernel, ggml_tensor* input, const Conv2dParams& p) {
    return conv_2d(graph, "ggml_conv_2d", ggml_conv_2d, kernel, input, p);
}

CheckedTensor checked_conv_2d_dw_direct(RunnerGraph& graph, ggml_tensor* kernel, ggml_tensor* input,
                                        const Conv2dParams& p) {
    return conv_2d(graph, "ggml_conv_2d_dw_direct", ggml_conv_2d_dw_direct, kernel, input, p);
}

CheckedTensor checked_conv_2d_dw_direct_channels(RunnerGraph& graph, ggml_tensor* kernel, ggml_tensor* input,
                                                 const Conv2dParams& p) {
    return conv_2d(graph, "ggml_conv_2d_dw_direct_channels", ggml_conv_2d_dw_direct_channels, kernel, input, p);
}

// Each step takes the tensor of the step before, and bias and activation can each be left out.
// Leaving both out returns the bare convolution.
ggml_tensor* conv_bias_activation(GraphBuilder& b, ConvKind kind, ggml_tensor* kernel, ggml_tensor* input,
                                  const Conv2dParams& params, ggml_tensor* bias, ActivationKind activation,
                                  const ConvStepLabels& labels) {
    ggml_tensor* conv = kind == ConvKind::Conv1d   ? b.conv_1d(kernel, input, params.s0, params.p0, params.d0, labels.conv)
                        : kind == ConvKind::Conv2d ? b.conv_2d(kernel, input, params, labels.conv)
                                                   : b.conv_2d_dw(kernel, input, params, labels.conv);
    // Reshaping happens only when the caller gives a label for it; otherwise the bias must already
    // broadcast against the convolution's output. A bias of 256 values becomes [1, 256] after a
    // 1-D convolution and [1, 1, 256, 1] after a 2-D one, so each value meets its own channel.
    if (bias != nullptr && labels.bias_shape != nullptr) {
        const auto channels = static_cast<uint64_t>(ggml_nelements(bias));
        bias = kind == ConvKind::Conv1d ? b.reshape_2d(bias, 1, channels, labels.bias_shape) : b.reshape_4d(bias, 1, 1, channels, 1, labels.bias_shape);
    }
    ggml_tensor* biased = bias != nullptr ? b.add(conv, bias, labels.bias) : conv;
    // A null label switches the activation off whatever the activation argument says.
    if (labels.activation == nullptr) return biased;
    switch (activation) {
        case 1: return b.gelu_erf(biased, labels.activation);
        case 2: return b.relu(biased, labels.activation);
        case 3: return b.silu(biased, labels.activation);
        // Takes 0 as well as every value above 3, so an unknown kind still gets an activation
        // instead of an error.
        default: return b.gelu(biased, labels.activation);
    }
}

Labelled<TensorHandle> conv_bias_activation(RunnerGraph& graph, ConvKind kind, ggml_tensor* kernel, ggml_tensor* input,
                                            const Conv2dParams& params, ggml_tensor* bias, ActivationKind activation,
                                            const ConvStepLabels& labels) {
    // The builder lives for this one call, so result reports on the steps of this block.
    GraphBuilder b(graph);
    return b.result(conv_bias_activation(b, kind, kernel, input, params, bias, activation, labels));
}

}  // namespace vestral::ggml_runtime
