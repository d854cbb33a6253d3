#include "nn/relu_forms.h"

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/unary.h"

namespace vestral::nn {

using namespace ggml_runtime;

Labelled<TensorHandle> leaky_relu(RunnerGraph& g, ggml_tensor* x, float slope) {
    VESTRAL_NN_STEP(positive, at("leaky_relu_positive", checked_relu(g, x)));
    VESTRAL_NN_STEP(kept, at("leaky_relu_positive_scale", checked_scale(g, positive->tensor, 1.0f - slope)));
    VESTRAL_NN_STEP(leak, at("leaky_relu_slope", checked_scale(g, x, slope)));
    return at("leaky_relu_sum", checked_add(g, kept->tensor, leak->tensor));
}

Labelled<TensorHandle> absolute_value(RunnerGraph& g, ggml_tensor* x) {
    VESTRAL_NN_STEP(positive, at("abs_positive", checked_relu(g, x)));
    VESTRAL_NN_STEP(twice, at("abs_twice", checked_scale(g, positive->tensor, 2.0f)));
    return at("abs_difference", checked_sub(g, twice->tensor, x));
}

}  // namespace vestral::nn
