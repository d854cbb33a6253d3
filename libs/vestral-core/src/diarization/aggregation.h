#pragma once
// Windows' per-frame results carried onto the file's frames: each file frame takes the mean over the
// windows that cover it (overlap-add), from which come the number of speakers talking at once and
// the clusters that talk.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "diarization/frame_grid.h"

namespace vestral::diarization {

// One window's local speaker activity [frames × speakers] and its first sample in the file.
struct WindowActivity {
    std::uint64_t start = 0;
    std::vector<std::uint8_t> active;
};

// Per file frame (of `frames`) and column (of `width`), the mean over the covering windows of what
// `value(window, frame, out)` adds to out[0..width) for that window's frame.
std::vector<float> overlap_add(std::span<const WindowActivity> windows, std::uint32_t speakers, const FrameGrid& grid, std::uint64_t frames,
                               std::size_t width, const std::function<void(std::size_t window, std::uint64_t frame, float* out)>& value);

// Per file frame the speakers talking at once: the mean over its windows of their active local
// speakers, rounded to the nearest whole number.
std::vector<std::uint32_t> speaker_count(std::span<const WindowActivity> windows, std::uint32_t speakers, const FrameGrid& grid, std::uint64_t frames);

// Per file frame and cluster the mean activity of the local speaker each window assigned to that
// cluster (`assignment[w][k]`: window w's local speaker k's cluster, or -1).
std::vector<float> cluster_activity(std::span<const WindowActivity> windows, std::uint32_t speakers, std::span<const std::vector<int>> assignment,
                                    std::size_t clusters, const FrameGrid& grid, std::uint64_t frames);

// Per frame the `count[frame]` clusters of highest activity that have any (a tie to the lower
// cluster), as [frames × clusters] 1 or 0.
std::vector<std::uint8_t> binarise(std::span<const float> activity, std::size_t clusters, std::span<const std::uint32_t> count);

}  // namespace vestral::diarization
