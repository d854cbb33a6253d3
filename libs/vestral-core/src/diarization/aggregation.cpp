/*
 * Carries the frames of overlapping windows onto one file-wide frame grid. Activity is stored as
 * packed bits; one path adds window values into file frames and divides by the number of covering
 * windows, which also yields the speaker count. The other path sweeps the file frame by frame,
 * turns local speakers into clusters, and hands each frame's shares to a callback, through which
 * binarise keeps the strongest ones. That sweep needs the windows in ascending order of offset.
 */
#include "diarization/aggregation.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vestral::diarization {

WindowActivity::WindowActivity(std::uint64_t start, const std::vector<std::uint8_t>& active)
    : start_(start), cells_(active.size()), bits_((active.size() + 63) / 64, 0) {
    // Any nonzero cell becomes a set bit; cell 70 is bit 6 of word 1. The word count is rounded
    // up, so 65 cells take two words.
    for (std::size_t i = 0; i < active.size(); ++i) bits_[i / 64] |= std::uint64_t{active[i] != 0} << (i % 64);
}

std::optional<std::vector<float>> overlap_add(std::span<const WindowActivity> windows, std::uint32_t speakers, const FrameGrid& grid,
                                              std::uint64_t frames, std::size_t width,
                                              const std::function<void(std::size_t window, std::uint64_t frame, float* out)>& value,
                                              const std::function<bool()>& keep_going) {
    std::vector<float> sum(frames * width, 0.0f);
    std::vector<std::uint32_t> covering(frames, 0);
    for (std::size_t w = 0; w < windows.size(); ++w) {
        if (!keep_going()) return std::nullopt;
        const std::uint64_t offset = grid.window_offset(windows[w].start()), window_frames = windows[w].frames(speakers);
        // Frames past the file's end are dropped: a 10-frame window at offset 95 of a 100-frame
        // file contributes 5.
        for (std::uint64_t f = 0; f < window_frames && offset + f < frames; ++f) {
            // The callback has to add to its output and not assign, because overlapping windows
            // write to the same cells.
            value(w, f, sum.data() + (offset + f) * width);
            ++covering[offset + f];
        }
    }
    for (std::uint64_t g = 0; g < frames; ++g) {
        // A frame that no window covers keeps its zeros and avoids a division by zero.
        if (covering[g] == 0) continue;
        for (std::size_t c = 0; c < width; ++c) sum[g * width + c] /= static_cast<float>(covering[g]);
    }
    return sum;
}

std::optional<std::vector<std::uint32_t>> speaker_count(std::span<const WindowActivity> windows, std::uint32_t speakers, const FrameGrid& grid,
                                                        std::uint64_t frames, const std::function<bool()>& keep_going) {
    const auto talking = [&](std::size_t w, std::uint64_t f, float* out) {
        std::uint32_t n = 0;
        // Cells are stored frame by frame, with the speakers of one frame side by side.
        for (std::uint32_t k = 0; k < speakers; ++k) n += windows[w].active(f * speakers + k);
        out[0] += static_cast<float>(n);
    };
    const std::optional<std::vector<float>> mean = overlap_add(windows, speakers, grid, frames, 1, talking, keep_going);
    if (!mean) return std::nullopt;
    std::vector<std::uint32_t> count(frames);
    // Halves round away from zero: two windows hearing 1 and 2 speakers average 1.5, which gives
    // 2.
    for (std::uint64_t g = 0; g < frames; ++g) count[g] = static_cast<std::uint32_t>(std::lround((*mean)[g]));
    return count;
}

bool cluster_activity(std::span<const WindowActivity> windows, std::uint32_t speakers, std::span<const std::vector<int>> assignment,
                      const FrameGrid& grid, std::uint64_t frames,
                      const std::function<bool(std::uint64_t frame, std::span<const ClusterShare> shares)>& each) {
    const auto offset = [&](std::size_t w) { return grid.window_offset(windows[w].start()); };
    const auto end = [&](std::size_t w) { return offset(w) + windows[w].frames(speakers); };
    std::size_t first = 0;  // the first window that may still cover a frame: their offsets ascend
    std::vector<std::uint32_t> heard;
    std::vector<ClusterShare> shares;
    for (std::uint64_t g = 0; g < frames; ++g) {
        while (first < windows.size() && end(first) <= g) ++first;
        heard.clear();
        std::uint32_t covering = 0;
        // Ascending offsets allow the scan to stop at the first window that starts after this
        // frame.
        for (std::size_t w = first; w < windows.size() && offset(w) <= g; ++w) {
            // A shorter window may have ended already while an earlier, longer one still holds
            // first back.
            if (end(w) <= g) continue;
            // Silent windows count too, which makes the share a mean over all covering windows and
            // not just those that heard the cluster.
            ++covering;
            const std::uint64_t f = g - offset(w);
            for (std::uint32_t k = 0; k < speakers; ++k) {
                const int c = assignment[w][k];
                if (c >= 0 && windows[w].active(f * speakers + k)) heard.push_back(static_cast<std::uint32_t>(c));
            }
        }
        // Sorting brings equal clusters together so that each run gives one share. With two
        // covering windows, heard 2, 0, 2 becomes cluster 0 at 0.5 and cluster 2 at 1.0. With no
        // covering window heard is empty, so nothing is divided.
        std::ranges::sort(heard);
        shares.clear();
        for (std::size_t i = 0; i < heard.size();) {
            std::size_t j = i;
            while (j < heard.size() && heard[j] == heard[i]) ++j;
            shares.push_back({heard[i], static_cast<float>(j - i) / static_cast<float>(covering)});
            i = j;
        }
        // Called for frames without shares as well, so that binarise adds one entry per file frame
        // and its positions stay aligned.
        if (!each(g, shares)) return false;
    }
    return true;
}

std::optional<FrameClusters> binarise(std::span<const WindowActivity> windows, std::uint32_t speakers, std::span<const std::vector<int>> assignment,
                                      const FrameGrid& grid, std::span<const std::uint32_t> count, const std::function<bool()>& keep_going) {
    FrameClusters out;
    // A frame keeps at most its count.
    out.reserve(count.size(), std::accumulate(count.begin(), count.end(), std::size_t{0}));
    std::vector<ClusterShare> order;
    std::vector<std::uint32_t> kept;
    const auto keep = [&](std::uint64_t g, std::span<const ClusterShare> shares) {
        if (!keep_going()) return false;
        order.assign(shares.begin(), shares.end());
        // The shares arrive in cluster order, and a stable sort keeps that order among equals,
        // which settles ties in favour of the lower cluster.
        std::ranges::stable_sort(order, [](const ClusterShare& a, const ClusterShare& b) { return a.activity > b.activity; });
        kept.clear();
        // With a count of 2 and shares 0 at 0.5, 1 at 0.5 and 4 at 1.0, clusters 4 and 0 are kept,
        // then sorted to 0 and 4. Fewer shares than the count keep them all.
        for (std::size_t i = 0; i < std::min<std::size_t>(count[g], order.size()); ++i) kept.push_back(order[i].cluster);
        std::ranges::sort(kept);
        out.add_frame(kept);
        return true;
    };
    if (!cluster_activity(windows, speakers, assignment, grid, count.size(), keep)) return std::nullopt;
    return out;
}

}  // namespace vestral::diarization
