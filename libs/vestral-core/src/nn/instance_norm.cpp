#include "nn/instance_norm.h"

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/rows_norm.h"

namespace vestral::nn {

using namespace ggml_runtime;

Labelled<TensorHandle> instance_norm_1d(RunnerGraph& g, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float epsilon) {
    VESTRAL_NN_STEP(normalised, at("instance_norm", checked_norm(g, x, epsilon)));
    VESTRAL_NN_STEP(scaled, at("instance_norm_weight", checked_mul(g, normalised->tensor, weight)));
    return at("instance_norm_bias", checked_add(g, scaled->tensor, bias));
}

}  // namespace vestral::nn
