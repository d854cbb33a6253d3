#include "nn/depthwise_time_conv.h"

namespace vestral::nn {

using namespace ggml_runtime;

ggml_tensor* depthwise_time_conv(GraphBuilder& b, ggml_tensor* x, ggml_tensor* kernel, uint64_t channels,
                                 uint64_t kernel_len, const DepthwiseTimeConvLabels& l) {
    ggml_tensor* w = b.reshape_4d(kernel, kernel_len, 1, 1, channels, l[0]);
    // The convolution reads its input through strides: x as [T, 1, channels] is a view, not a copy.
    ggml_tensor* image = b.permute(x, 2, 0, 1, 3, l[1]);
    Conv2dParams p;
    p.p0 = (kernel_len - 1) / 2;
    // Run along the channels, the result already [channels, T] in memory.
    return b.permute(b.conv_2d_dw_channels(w, image, p, l[2]), 1, 2, 0, 3, l[3]);
}

}  // namespace vestral::nn
