#pragma once
// Layer and RMS normalisation over the feature width of each row, with a learned scale (and shift).
#include "nn/labelled.h"

namespace vestral::nn {

// `norm` goes with the state, type and epsilon checks and the norm itself, `scale` with the weight
// multiply, `shift` with the bias add (unused by the RMS form).
struct NormStageLabels {
    const char* norm;
    const char* scale;
    const char* shift;
};

// Without a bias the shift is left out (and `shift` is not used).
ggml_tensor* layer_norm(GraphBuilder& b, ggml_tensor* x, float eps, ggml_tensor* weight, ggml_tensor* bias,
                        const NormStageLabels& labels);
ggml_tensor* rms_norm(GraphBuilder& b, ggml_tensor* x, float eps, ggml_tensor* weight, const NormStageLabels& labels);

// The same for a caller not on the builder.
Labelled<TensorHandle> layer_norm_graph(RunnerGraph& graph, ggml_tensor* x, float eps, ggml_tensor* weight,
                                        ggml_tensor* bias, const NormStageLabels& labels);
Labelled<TensorHandle> rms_norm_graph(RunnerGraph& graph, ggml_tensor* x, float eps, ggml_tensor* weight,
                                      const NormStageLabels& labels);

}  // namespace vestral::nn
