#pragma once
// Windows' per-frame results carried onto the file's frames: each file frame takes the mean over the
// windows that cover it (overlap-add), from which come the number of speakers talking at once and
// the clusters that talk.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "diarization/frame_clusters.h"
#include "diarization/frame_grid.h"

namespace vestral::diarization {

// One window's local speaker activity [frames × speakers] and its first sample in the file, a bit
// a cell: a long file holds every window's until its speakers are linked.
class WindowActivity {
public:
    WindowActivity(std::uint64_t start, const std::vector<std::uint8_t>& active);
    std::uint64_t start() const { return start_; }
    std::uint64_t frames(std::uint32_t speakers) const { return cells_ / speakers; }
    bool active(std::size_t cell) const { return (bits_[cell / 64] >> (cell % 64)) & 1u; }

private:
    std::uint64_t start_;
    std::size_t cells_;
    std::vector<std::uint64_t> bits_;
};

// Per file frame (of `frames`) and column (of `width`), the mean over the covering windows of what
// `value(window, frame, out)` adds to out[0..width) for that window's frame. None once
// `keep_going`, asked before each window, says stop.
std::optional<std::vector<float>> overlap_add(std::span<const WindowActivity> windows, std::uint32_t speakers, const FrameGrid& grid,
                                              std::uint64_t frames, std::size_t width,
                                              const std::function<void(std::size_t window, std::uint64_t frame, float* out)>& value,
                                              const std::function<bool()>& keep_going);

// Per file frame the speakers talking at once: the mean over its windows of their active local
// speakers, rounded to the nearest whole number. None once `keep_going`, asked before each window,
// says stop.
std::optional<std::vector<std::uint32_t>> speaker_count(std::span<const WindowActivity> windows, std::uint32_t speakers, const FrameGrid& grid,
                                                        std::uint64_t frames, const std::function<bool()>& keep_going);

// A cluster's mean activity on one file frame.
struct ClusterShare {
    std::uint32_t cluster = 0;
    float activity = 0;
    bool operator==(const ClusterShare&) const = default;
};

// Per file frame (of `frames`, in order) the clusters with any activity, in cluster order, and their
// mean activity of the local speaker each window assigned to them (`assignment[w][k]`: window w's
// local speaker k's cluster, or -1). Only a frame's own windows are looked at: the work follows the
// file's length, not its length times its clusters. `each` returning false stops it; false then.
bool cluster_activity(std::span<const WindowActivity> windows, std::uint32_t speakers, std::span<const std::vector<int>> assignment,
                      const FrameGrid& grid, std::uint64_t frames,
                      const std::function<bool(std::uint64_t frame, std::span<const ClusterShare> shares)>& each);

// Per file frame (of `count`) its `count[frame]` clusters of highest activity that have any (a tie
// to the lower cluster), in cluster order. None once `keep_going`, asked before each frame, says stop.
std::optional<FrameClusters> binarise(std::span<const WindowActivity> windows, std::uint32_t speakers, std::span<const std::vector<int>> assignment,
                                      const FrameGrid& grid, std::span<const std::uint32_t> count, const std::function<bool()>& keep_going);

}  // namespace vestral::diarization
