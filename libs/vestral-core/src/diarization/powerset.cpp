/*
 * Lists the allowed speaker sets as bit masks, one per class, and uses that list to turn class
 * scores into speaker activity. The position of a mask is its class number, so the order built
 * here must match the order of the score columns.
 */
#include "diarization/powerset.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vestral::diarization {

Powerset::Powerset(std::uint32_t speakers, std::uint32_t per_frame) : speakers_(speakers) {
    for (std::uint32_t size = 0; size <= per_frame && size <= speakers; ++size) {
        // The sets of that size in lexicographic order of their members: the lowest bits first.
        std::vector<std::uint32_t> sets;
        // Tries every mask of `speakers` bits, so the shift needs fewer than 32 speakers and the
        // work doubles with each one.
        for (std::uint32_t set = 0; set < (1u << speakers); ++set) {
            if (static_cast<std::uint32_t>(std::popcount(set)) == size) sets.push_back(set);
        }
        // Numeric order would differ from 4 speakers on: {0,3} is mask 9 and {1,2} is mask 6, yet
        // {0,3} comes first.
        std::ranges::sort(sets, [](std::uint32_t a, std::uint32_t b) {
            for (std::uint32_t bits_a = a, bits_b = b; bits_a || bits_b;) {
                const int first_a = std::countr_zero(bits_a), first_b = std::countr_zero(bits_b);
                if (first_a != first_b) return first_a < first_b;
                bits_a &= bits_a - 1;
                bits_b &= bits_b - 1;
            }
            return false;
        });
        members_.insert(members_.end(), sets.begin(), sets.end());
    }
}

std::vector<std::uint8_t> Powerset::hard_activity(std::span<const float> scores) const {
    // The empty set is always a class, so `width` is never zero. Scores left over after the last
    // whole frame are ignored.
    const std::size_t width = classes(), frames = scores.size() / width;
    std::vector<std::uint8_t> out(frames * speakers_, 0);
    for (std::size_t f = 0; f < frames; ++f) {
        // A frame of nothing but NaN stays at class 0, the empty set, and so has no active
        // speaker.
        std::size_t best = 0;
        bool found = false;
        for (std::size_t c = 0; c < width; ++c) {
            const float v = scores[f * width + c];
            if (!std::isnan(v) && (!found || v > scores[f * width + best])) {
                best = c;
                found = true;
            }
        }
        for (std::uint32_t s = 0; s < speakers_; ++s) out[f * speakers_ + s] = (members_[best] >> s) & 1u;
    }
    return out;
}

}  // namespace vestral::diarization
