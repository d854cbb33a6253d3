#include "nn/depthwise_time_conv.h"

#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/layout.h"

namespace vestral::nn {

using namespace ggml_runtime;

Labelled<TensorHandle> depthwise_time_conv(RunnerGraph& g, ggml_tensor* x, ggml_tensor* kernel, uint64_t channels,
                                           uint64_t kernel_len, const DepthwiseTimeConvLabels& l) {
    VESTRAL_NN_STEP(w, at(l[0], checked_reshape_4d(g, kernel, kernel_len, 1, 1, channels)));
    // The convolution reads its input through strides: x as [T, 1, channels] is a view, not a copy.
    VESTRAL_NN_STEP(image, at(l[1], checked_permute(g, x, 2, 0, 1, 3)));
    Conv2dParams p;
    p.p0 = (kernel_len - 1) / 2;
    // Run along the channels, the result already [channels, T] in memory.
    VESTRAL_NN_STEP(conv, at(l[2], checked_conv_2d_dw_direct_channels(g, w->tensor, image->tensor, p)));
    return at(l[3], checked_permute(g, conv->tensor, 1, 2, 0, 3));
}

}  // namespace vestral::nn
