#pragma once
// What of a window one local speaker says alone: the frames where it is active and no other local
// speaker is, and the window's samples those frames speak for, the runs of frames joined.
#include <cstdint>
#include <span>
#include <vector>

#include "diarization/frame_grid.h"

namespace vestral::diarization {

// A speaker is embedded from at least a quarter of a second of its speech.
inline constexpr double kMinEmbeddingSeconds = 0.25;

// The frames (1 or 0 each) of local speaker `speaker` with no other active; when fewer than
// `min_frames` are, every frame it is active in. `activity` is [frames × speakers].
std::vector<std::uint8_t> speaker_frames(std::span<const std::uint8_t> activity, std::uint32_t speakers, std::uint32_t speaker,
                                         std::uint64_t min_frames);

// The samples of `window` the marked frames speak for, in order.
std::vector<float> frame_samples(std::span<const float> window, std::span<const std::uint8_t> frames, const FrameGrid& grid);

}  // namespace vestral::diarization
