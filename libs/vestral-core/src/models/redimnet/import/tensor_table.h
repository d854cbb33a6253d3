#pragma once
// The ReDimNet2 tensors under their published state-dict names, checked against the geometry of
// the pack's metadata before a pack is written and again when a runtime is built.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "models/redimnet/import/geometry.h"
#include "speaker_packs/embedder_weights.h"

namespace vestral::models::redimnet {

inline constexpr std::string_view kArchitecture = "redimnet2";
inline constexpr std::string_view kFamily = "redimnet2";

// What the shapes give beyond the metadata.
struct RedimnetShapes {
    std::uint64_t spectrum_bins = 0;  // STFT bins the mel matrix reads
    std::uint64_t window = 0;         // STFT kernel length
    std::uint64_t pool_bottleneck = 0;
};

// The sequential module index of a stage's parts under "stage{i}.".
struct StageIndices {
    std::uint64_t first_block = 3, squeeze = 0, context = 0, group_norm = 0;
    bool has_squeeze = false;
};
StageIndices stage_indices(const RedimnetGeometry& geometry, std::size_t stage);

struct RedimnetTensor {
    std::string name;
    std::vector<std::uint64_t> shape;  // outermost first, as the checkpoint has it
};
// Every tensor of a network of this geometry, in the network's order, handed to `take` until it
// returns false.
void for_each_redimnet_tensor(const RedimnetGeometry& geometry, const RedimnetShapes& shapes, const std::function<bool(const RedimnetTensor&)>& take);
// The shape as a pack keeps it: without its outermost dimensions of 1.
std::vector<std::uint64_t> pack_shape(std::span<const std::uint64_t> shape);

bool is_training_only(std::string_view name);
// The checkpoint's shapes made as a pack keeps them, before the check.
void drop_leading_unit_dims(speaker_packs::EmbedderWeights& weights);

// Every tensor present with the shape the geometry gives it, none unknown.
std::expected<RedimnetShapes, speaker_packs::EmbedderWeightsError> check_redimnet_tensors(const speaker_packs::EmbedderWeights& weights,
                                                                                         const RedimnetGeometry& geometry);

}  // namespace vestral::models::redimnet
