#include "nn/norm.h"

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "nn/labelled.h"

namespace vestral::nn {

using namespace ggml_runtime;

Labelled<TensorHandle> layer_norm_graph(RunnerGraph& graph, ggml_tensor* x, float eps, ggml_tensor* weight,
                                        ggml_tensor* bias, const NormStageLabels& labels) {
    VESTRAL_NN_STEP(normed, at(labels.norm, checked_norm(graph, x, eps)));
    VESTRAL_NN_STEP(scaled, at(labels.scale, checked_mul(graph, normed->tensor, weight)));
    if (bias == nullptr) return scaled;
    return at(labels.shift, checked_add(graph, scaled->tensor, bias));
}

Labelled<TensorHandle> rms_norm_graph(RunnerGraph& graph, ggml_tensor* x, float eps, ggml_tensor* weight,
                                      const NormStageLabels& labels) {
    VESTRAL_NN_STEP(normed, at(labels.norm, checked_rms_norm(graph, x, eps)));
    return at(labels.scale, checked_mul(graph, normed->tensor, weight));
}

}  // namespace vestral::nn
