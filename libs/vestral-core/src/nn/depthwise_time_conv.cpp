#include "nn/depthwise_time_conv.h"

#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/layout.h"

namespace vestral::nn {

using namespace ggml_runtime;

Labelled<TensorHandle> depthwise_time_conv(RunnerGraph& g, ggml_tensor* x, ggml_tensor* kernel, uint64_t channels,
                                           uint64_t frames, uint64_t kernel_len, const DepthwiseTimeConvLabels& l) {
    VESTRAL_NN_STEP(w, at(l[0], checked_reshape_4d(g, kernel, kernel_len, 1, 1, channels)));
    VESTRAL_NN_STEP(xt, at(l[1], checked_transpose(g, x)));
    VESTRAL_NN_STEP(xt_cont, at(l[2], checked_cont(g, xt->tensor)));
    VESTRAL_NN_STEP(image, at(l[3], checked_reshape_4d(g, xt_cont->tensor, frames, 1, channels, 1)));
    Conv2dParams p;
    p.p0 = (kernel_len - 1) / 2;
    VESTRAL_NN_STEP(conv, at(l[4], checked_conv_2d_dw_direct(g, w->tensor, image->tensor, p)));
    VESTRAL_NN_STEP(back, at(l[5], checked_permute(g, conv->tensor, 1, 2, 0, 3)));
    return at(l[6], checked_cont(g, back->tensor));
}

}  // namespace vestral::nn
