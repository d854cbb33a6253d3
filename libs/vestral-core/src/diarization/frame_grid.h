#pragma once
// The frames of a file as a segmenter sees them: frame g of the file is centred half a receptive
// field after sample g·step and speaks for the `step` samples around its centre; frame f of a window
// starting at sample s is file frame round(s / step) + f.
#include <cmath>
#include <cstdint>

namespace vestral::diarization {

struct FrameGrid {
    std::uint64_t step = 0;             // samples
    std::uint64_t receptive_field = 0;  // samples
    std::uint32_t sample_rate = 16000;

    std::uint64_t window_offset(std::uint64_t window_start) const { return static_cast<std::uint64_t>(std::llround(double(window_start) / double(step))); }
    // The first sample of the stretch frame g speaks for (it may start before the file).
    double first_sample(std::uint64_t g) const { return double(g * step) + double(receptive_field) / 2 - double(step) / 2; }
    double start_seconds(std::uint64_t g) const { return first_sample(g) / sample_rate; }
    double end_seconds(std::uint64_t g) const { return (first_sample(g) + double(step)) / sample_rate; }
    // The frames whose centre lies inside a file of that many samples.
    std::uint64_t frames_of(std::uint64_t samples) const {
        const double half = double(receptive_field) / 2;
        return double(samples) <= half ? 0 : static_cast<std::uint64_t>(std::ceil((double(samples) - half) / double(step)));
    }
};

}  // namespace vestral::diarization
