#pragma once
// The powerset classes of a segmenter's local speakers, and the conversion of its per-frame class
// scores to per-frame speaker activity: each frame takes its most likely class, and the speakers of
// that class are active.
#include <cstdint>
#include <span>
#include <vector>

namespace vestral::diarization {

class Powerset {
public:
    // `speakers` local speakers taken at most `per_frame` at a time: the sets by size, each size in
    // the lexicographic order of its members ({}, {0}, {1}, {2}, {0,1}, {0,2}, {1,2} for 3 and 2).
    Powerset(std::uint32_t speakers, std::uint32_t per_frame);

    std::uint32_t speakers() const { return speakers_; }
    std::size_t classes() const { return members_.size(); }
    // The speakers of class c, one bit each.
    std::uint32_t members(std::size_t c) const { return members_[c]; }

    // Frame by frame the activity [frames × speakers] (1 active, 0 not) of scores [frames × classes];
    // a tie goes to the first class, and a NaN never wins.
    std::vector<std::uint8_t> hard_activity(std::span<const float> scores) const;

private:
    std::uint32_t speakers_;
    std::vector<std::uint32_t> members_;
};

}  // namespace vestral::diarization
