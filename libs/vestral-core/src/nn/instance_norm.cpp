/*
 * Chains norm, scale and shift as three labelled steps; `epsilon` keeps a constant channel from
 * dividing by zero.
 */
#include "nn/instance_norm.h"

namespace vestral::nn {

ggml_tensor* instance_norm_1d(GraphBuilder& b, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float epsilon) {
    return b.add(b.mul(b.norm(x, epsilon, "instance_norm"), weight, "instance_norm_weight"), bias, "instance_norm_bias");
}

}  // namespace vestral::nn
