#pragma once
// The frame-count rule of the Dolphin encoder's two-stage convolutional subsampling (kernel 3,
// stride 2 along time, no padding): t frames become (t - 3) div 2 + 1 per stage.
#include <cstdint>
#include <expected>
#include <string>

namespace vestral::models::dolphin {

std::expected<std::uint64_t, std::string> subsampled_frame_count(std::uint64_t feature_frames);

std::uint64_t conv2d_subsampling_min_frames();

// True when the utterance's encoder frames fit the resident relative-position table, and also when
// the rule refuses the count (the one-pass encoder then reports that failure).
bool fits_resident_position_table(std::uint64_t resident_position_capacity, std::uint64_t feature_frames);

}  // namespace vestral::models::dolphin
