/*
 * Both forms combine a scaled ReLU with a linear term: slope 0.1 takes −2 to 0 − 0.2 = −0.2, and
 * the absolute value takes −3 to 0 + 3 = 3.
 */
#include "nn/relu_forms.h"

namespace vestral::nn {

ggml_tensor* leaky_relu(GraphBuilder& b, ggml_tensor* x, float slope) {
    ggml_tensor* kept = b.scale(b.relu(x, "leaky_relu_positive"), 1.0f - slope, "leaky_relu_positive_scale");
    return b.add(kept, b.scale(x, slope, "leaky_relu_slope"), "leaky_relu_sum");
}

ggml_tensor* absolute_value(GraphBuilder& b, ggml_tensor* x) {
    return b.sub(b.scale(b.relu(x, "abs_positive"), 2.0f, "abs_twice"), x, "abs_difference");
}

}  // namespace vestral::nn
