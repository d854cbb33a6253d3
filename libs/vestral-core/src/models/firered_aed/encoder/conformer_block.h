#pragma once
// One FireRed conformer layer: half-step SiLU feed-forward, relative-position self-attention whose
// query, key and value each have their own layer norm and no bias, the convolution module (GLU,
// depthwise, layer norm, SiLU), the second half-step feed-forward and the layer's own norm.
#include <cstdint>

#include "models/firered_aed/encoder/encoder_runtime.h"
#include "nn/labelled.h"

namespace vestral::models::firered_aed {

struct FireRedBlockShape {
    std::uint64_t d_model, n_heads, head_dim, conv_kernel, frames;
};

// x [d, T]; positions [d, 2T − 1] over offsets T − 1 … −(T − 1); key_mask [T, 1, 1] adds 0 or −inf per key.
ggml_tensor* firered_conformer_block_graph(nn::GraphBuilder& b, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* key_mask, const FireRedBlockShape& shape,
                                     const FireRedConformerLayerWeights& layer);

}  // namespace vestral::models::firered_aed
