#include "diarization/aggregation.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vestral::diarization {

std::vector<float> overlap_add(std::span<const WindowActivity> windows, std::uint32_t speakers, const FrameGrid& grid, std::uint64_t frames,
                               std::size_t width, const std::function<void(std::size_t window, std::uint64_t frame, float* out)>& value) {
    std::vector<float> sum(frames * width, 0.0f);
    std::vector<std::uint32_t> covering(frames, 0);
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const std::uint64_t offset = grid.window_offset(windows[w].start), window_frames = windows[w].active.size() / speakers;
        for (std::uint64_t f = 0; f < window_frames && offset + f < frames; ++f) {
            value(w, f, sum.data() + (offset + f) * width);
            ++covering[offset + f];
        }
    }
    for (std::uint64_t g = 0; g < frames; ++g) {
        if (covering[g] == 0) continue;
        for (std::size_t c = 0; c < width; ++c) sum[g * width + c] /= static_cast<float>(covering[g]);
    }
    return sum;
}

std::vector<std::uint32_t> speaker_count(std::span<const WindowActivity> windows, std::uint32_t speakers, const FrameGrid& grid, std::uint64_t frames) {
    const std::vector<float> mean = overlap_add(windows, speakers, grid, frames, 1, [&](std::size_t w, std::uint64_t f, float* out) {
        const std::uint8_t* row = windows[w].active.data() + f * speakers;
        out[0] += static_cast<float>(std::accumulate(row, row + speakers, 0u));
    });
    std::vector<std::uint32_t> count(frames);
    for (std::uint64_t g = 0; g < frames; ++g) count[g] = static_cast<std::uint32_t>(std::lround(mean[g]));
    return count;
}

std::vector<float> cluster_activity(std::span<const WindowActivity> windows, std::uint32_t speakers, std::span<const std::vector<int>> assignment,
                                    std::size_t clusters, const FrameGrid& grid, std::uint64_t frames) {
    return overlap_add(windows, speakers, grid, frames, clusters, [&](std::size_t w, std::uint64_t f, float* out) {
        for (std::uint32_t k = 0; k < speakers; ++k) {
            const int c = assignment[w][k];
            if (c >= 0 && windows[w].active[f * speakers + k]) out[c] += 1.0f;
        }
    });
}

std::vector<std::uint8_t> binarise(std::span<const float> activity, std::size_t clusters, std::span<const std::uint32_t> count) {
    std::vector<std::uint8_t> out(activity.size(), 0);
    std::vector<std::size_t> order(clusters);
    for (std::size_t g = 0; g < count.size(); ++g) {
        const float* row = activity.data() + g * clusters;
        std::iota(order.begin(), order.end(), 0);
        std::ranges::stable_sort(order, [row](std::size_t a, std::size_t b) { return row[a] > row[b]; });
        for (std::size_t i = 0; i < std::min<std::size_t>(count[g], clusters) && row[order[i]] > 0; ++i) out[g * clusters + order[i]] = 1;
    }
    return out;
}

}  // namespace vestral::diarization
