#pragma once
// The relative position bias of the WavLM encoder: each key's offset from its query put in one of
// the bidirectional buckets (exact below half of one direction's buckets, logarithmic beyond, up to
// the maximum distance), and each head's learned value of that bucket.
#include <cstdint>
#include <span>
#include <vector>

namespace vestral::models::diarizen_segmentation {

// The ungated bias of `frames` frames from the bucket table [buckets, heads] (outermost first):
// head by head, query by query, the bias of every key.
std::vector<float> relative_position_bias(std::span<const float> table, std::uint64_t buckets, std::uint64_t heads, std::uint64_t frames,
                                          std::uint64_t max_distance);

}  // namespace vestral::models::diarizen_segmentation
