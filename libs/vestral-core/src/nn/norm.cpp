/*
 * Both norms chain builder operations: the normalised rows are multiplied by the learned weight,
 * and the layer form adds a bias when it has one. The two `_graph` forms put a short-lived builder
 * over the caller's graph, run the same chain on it and let the builder's `result` turn the tensor
 * into a labelled outcome.
 */
#include "nn/norm.h"

namespace vestral::nn {

ggml_tensor* layer_norm(GraphBuilder& b, ggml_tensor* x, float eps, ggml_tensor* weight, ggml_tensor* bias,
                        const NormStageLabels& labels) {
    ggml_tensor* scaled = b.mul(b.norm(x, eps, labels.norm), weight, labels.scale);
    if (bias == nullptr) return scaled;
    return b.add(scaled, bias, labels.shift);
}

ggml_tensor* rms_norm(GraphBuilder& b, ggml_tensor* x, float eps, ggml_tensor* weight, const NormStageLabels& labels) {
    return b.mul(b.rms_norm(x, eps, labels.norm), weight, labels.scale);
}

Labelled<TensorHandle> layer_norm_graph(RunnerGraph& graph, ggml_tensor* x, float eps, ggml_tensor* weight,
                                        ggml_tensor* bias, const NormStageLabels& labels) {
    GraphBuilder b(graph);
    return b.result(layer_norm(b, x, eps, weight, bias, labels));
}

Labelled<TensorHandle> rms_norm_graph(RunnerGraph& graph, ggml_tensor* x, float eps, ggml_tensor* weight,
                                      const NormStageLabels& labels) {
    GraphBuilder b(graph);
    return b.result(rms_norm(b, x, eps, weight, labels));
}

}  // namespace vestral::nn
