/*
 * Marks the frames that stand for one local speaker in a window, then copies out the samples under
 * such marks; each run of marked frames is taken half-open, so its samples come out in one piece.
 */
#include "diarization/clean_speech.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vestral::diarization {

std::vector<std::uint8_t> speaker_frames(std::span<const std::uint8_t> activity, std::uint32_t speakers, std::uint32_t speaker,
                                         std::uint64_t min_frames) {
    const std::size_t frames = activity.size() / speakers;
    std::vector<std::uint8_t> alone(frames, 0), active(frames, 0);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::uint8_t* row = activity.data() + f * speakers;
        active[f] = row[speaker];
        alone[f] = row[speaker] && std::accumulate(row, row + speakers, 0u) == 1;
    }
    // One choice for the whole window: with too little solitary speech the overlapped frames count
    // as well. The result may still mark fewer than min_frames, so the caller has to count again.
    return std::accumulate(alone.begin(), alone.end(), std::uint64_t{0}) >= min_frames ? alone : active;
}

std::vector<float> frame_samples(std::span<const float> window, std::span<const std::uint8_t> frames, const FrameGrid& grid) {
    std::vector<float> out;
    for (std::size_t f = 0; f < frames.size();) {
        if (!frames[f]) {
            ++f;
            continue;
        }
        std::size_t end = f;
        while (end < frames.size() && frames[end]) ++end;
        // Rounded sample positions can fall outside the window at either end, hence the clamps.
        // With a step of 270 and a receptive field of 991, frames 2 and 3 give samples 901 up to,
        // not including, 1441.
        const auto first = static_cast<std::size_t>(std::clamp(std::llround(grid.first_sample(f)), 0ll, static_cast<long long>(window.size())));
        const auto last = static_cast<std::size_t>(std::clamp(std::llround(grid.first_sample(end)), 0ll, static_cast<long long>(window.size())));
        out.insert(out.end(), window.begin() + static_cast<std::ptrdiff_t>(first), window.begin() + static_cast<std::ptrdiff_t>(last));
        f = end;
    }
    return out;
}

}  // namespace vestral::diarization
