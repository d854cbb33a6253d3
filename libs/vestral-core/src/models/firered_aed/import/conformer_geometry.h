#pragma once
// The conformer encoder's sizes both FireRed importers read off layer 0's convolution module, the
// subsampling and the positional table, each refusal opening with the importer's `label`.
#include <cstdint>
#include <string_view>

#include "models/firered_aed/import/source_shapes.h"

namespace vestral::models::firered_aed {

// The depthwise kernel k of [2·d_model, 1, k]; k must be odd.
std::uint64_t read_firered_conv_kernel(FireRedSourceShapes& shapes, std::uint64_t d_model, std::string_view label);
// The channels C of the first subsampling conv [C, 1, 3, 3].
std::uint64_t read_firered_subsample_channels(FireRedSourceShapes& shapes, std::string_view label);
// The most features (mel bands) an imported front end is made with.
inline constexpr std::uint64_t kFireRedMaxFeatures = 4096;
// The subsampling's flattened width: its out projection [d_model, C · subsampled width of `features`].
std::uint64_t read_firered_subsample_out_dim(FireRedSourceShapes& shapes, std::uint64_t channels, std::uint64_t features, std::uint64_t d_model,
                                             std::string_view label);
// The encoder's rel-pos table length len of [1, len, d_model]; len must be odd.
std::uint64_t read_firered_rel_pos_len(FireRedSourceShapes& shapes, std::uint64_t d_model, std::string_view label);

}  // namespace vestral::models::firered_aed
