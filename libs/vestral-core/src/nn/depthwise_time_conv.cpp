#include "nn/depthwise_time_conv.h"

#include "ggml.h"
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
    VESTRAL_NN_STEP(conv, at(l[2], checked_conv_2d_dw_direct(g, w->tensor, image->tensor, p)));
    VESTRAL_NN_STEP(back, at(l[3], checked_permute(g, conv->tensor, 1, 2, 0, 3)));
    // The result keeps the input's layout: from a view with the channels adjacent it is [channels, T] already.
    if (ggml_is_contiguous(back->tensor)) return *back;
    return at(l[4], checked_cont(g, back->tensor));
}

}  // namespace vestral::nn
