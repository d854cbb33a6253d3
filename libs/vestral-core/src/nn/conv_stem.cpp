/*
 * Both steps are thin: a stage picks the convolution kind and hands its labels on, null ones
 * included, while flattening swaps axes 1 and 2 and copies first, as a reshape needs contiguous
 * data.
 */
#include "nn/conv_stem.h"

#include "ggml_runtime/checked_ops/conv.h"

namespace vestral::nn {

using namespace ggml_runtime;

ggml_tensor* conv_stem_stage(GraphBuilder& b, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, const ConvStemStage& s) {
    constexpr ActivationKind kRelu = 2;
    return conv_bias_activation(b, s.depthwise ? ConvKind::Depthwise2d : ConvKind::Conv2d, kernel, x, s.params, bias, kRelu, {s.conv, s.bias, s.relu, s.bias_shape});
}

// The permute gives [W, C, T], so C must sit next to W before the two can fuse into one row.
ggml_tensor* flatten_channels(GraphBuilder& b, ggml_tensor* x, uint64_t width, uint64_t frames, const std::array<const char*, 3>& labels) {
    return b.reshape_2d(b.cont(b.permute(x, 0, 2, 1, 3, labels[0]), labels[1]), width, frames, labels[2]);
}

}  // namespace vestral::nn
