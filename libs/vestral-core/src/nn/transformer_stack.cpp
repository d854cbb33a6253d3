/*
 * Chains the blocks, each reading the previous one's output; with N layers, states gains N + 1
 * tensors, and no layers returns x itself.
 */
#include "nn/transformer_stack.h"

namespace vestral::nn {

ggml_tensor* transformer_stack(GraphBuilder& b, ggml_tensor* x, const TransformerBlockConfig& config, std::span<const TransformerBlockWeights> layers,
                               std::vector<ggml_tensor*>* states) {
    if (states) states->push_back(x);
    for (const TransformerBlockWeights& layer : layers) {
        x = transformer_block(b, x, nullptr, config, layer);
        if (states) states->push_back(x);
    }
    return x;
}

}  // namespace vestral::nn
