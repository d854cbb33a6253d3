#pragma once
// The tensor shapes a SAN-M encoder's graph needs (FunASR's encoders): each block's norms, fused QKV,
// output projection, FSMN kernel and FFN, and the LayerNorms after the encoder and two-pass stacks.
#include <cstdint>
#include <string_view>
#include <vector>

#include "registry/tensor_shape_contract.h"

namespace vestral::registry {

struct SanmBlockDims {
    std::uint64_t input;  // the first block's is the feature width
    std::uint64_t d_model, ffn_dim, fsmn_kernel;
};

// The block's thirteen tensors "{prefix}.{suffix}", in reading order.
std::vector<TensorShapeContract> sanm_block_contract(std::string_view prefix, const SanmBlockDims& dims);
// "enc.after_norm.*" and "tp.norm.*".
std::vector<TensorShapeContract> sanm_tail_norm_contract(std::uint64_t d_model);

}  // namespace vestral::registry
