#pragma once
// A median filter along time of per-frame speaker activity [frames × speakers], each speaker on its
// own, the ends mirrored (a b c | c b a) so every frame sees a full window.
#include <cstdint>
#include <span>
#include <vector>

namespace vestral::diarization {

// `size` frames (1 leaves the activity as it is). An even window reaches one frame further back than
// ahead and takes its upper median, so a tie counts as active.
std::vector<std::uint8_t> median_filter(std::span<const std::uint8_t> activity, std::uint32_t speakers, std::uint32_t size);

}  // namespace vestral::diarization
