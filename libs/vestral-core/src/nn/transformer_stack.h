#pragma once
// Pre-norm transformer blocks run in order over whole windows: every frame attends to every frame,
// so no mask is built. The states a reference check compares layer by layer can be kept.
#include <span>
#include <vector>

#include "nn/transformer.h"

namespace vestral::nn {

// x [d, T] → [d, T]; `states`, when given, gets x and then each block's output.
ggml_tensor* transformer_stack(GraphBuilder& b, ggml_tensor* x, const TransformerBlockConfig& config, std::span<const TransformerBlockWeights> layers,
                               std::vector<ggml_tensor*>* states = nullptr);

}  // namespace vestral::nn
