#pragma once
// The shape contract of the FastConformer encoder shared by both Parakeet variants: the ordered
// tensor obligations of the convolutional subsampling and of every conformer layer, built from
// the geometry alone.
#include <cstdint>
#include <vector>

#include "registry/tensor_shape_contract.h"

namespace vestral::models::fastconformer {

using TensorObligation = registry::TensorShapeContract;

struct FastConformerGeometry {
    std::uint64_t n_layers = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t ffn_dim = 0;
    std::uint64_t conv_kernel = 0;
    std::uint64_t n_heads = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t n_mels = 0;
    std::uint64_t subsampling_channels = 0;
    bool linear_biases = false;  // CTC packs carry them; TDT runtimes use zeros
};

// The subsampling convolutions that carry tensors; 1 and 4 are activations.
inline constexpr std::uint64_t kSubsamplingStages[] = {0, 2, 3, 5, 6};

std::vector<TensorObligation> fastconformer_subsampling_obligations(const FastConformerGeometry& geometry);
std::vector<TensorObligation> fastconformer_layer_obligations(const FastConformerGeometry& geometry, std::uint64_t layer);
std::vector<TensorObligation> fastconformer_encoder_obligations(const FastConformerGeometry& geometry);
// The length of the encoder list without building it (saturating).
std::uint64_t count_fastconformer_obligations(const FastConformerGeometry& geometry);

}  // namespace vestral::models::fastconformer
