/*
 * Replaces each speaker's value in each frame by the median of the frames around it, reading from
 * the untouched input so that filtered frames never feed later ones.
 */
#include "diarization/median_filter.h"

#include <algorithm>

namespace vestral::diarization {

std::vector<std::uint8_t> median_filter(std::span<const std::uint8_t> activity, std::uint32_t speakers, std::uint32_t size) {
    const auto frames = static_cast<std::int64_t>(activity.size() / speakers);
    const std::int64_t half = size / 2;
    std::vector<std::uint8_t> out(activity.begin(), activity.end());
    if (frames == 0 || half == 0) return out;
    // The frame a position beyond either end mirrors, the end frame repeated (as a b c | c b a).
    auto mirrored = [frames](std::int64_t t) {
        // Folding by twice the length serves windows longer than the activity too: with 3 frames,
        // −1 becomes 5 and then 0, and 3 becomes 2.
        const std::int64_t period = 2 * frames;
        t %= period;
        if (t < 0) t += period;
        return t < frames ? t : period - 1 - t;
    };
    std::vector<std::uint8_t> window(size);
    for (std::uint32_t s = 0; s < speakers; ++s) {
        for (std::int64_t t = 0; t < frames; ++t) {
            // Size 4 takes two frames back and one ahead; sorted values 0 0 1 1 give the one at
            // index 2, a 1.
            for (std::int64_t k = -half; k < std::int64_t{size} - half; ++k) {
                window[static_cast<std::size_t>(k + half)] = activity[mirrored(t + k) * speakers + s];
            }
            std::ranges::nth_element(window, window.begin() + half);
            out[t * speakers + s] = window[static_cast<std::size_t>(half)];
        }
    }
    return out;
}

}  // namespace vestral::diarization
