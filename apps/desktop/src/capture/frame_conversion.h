#pragma once
// Device samples to capture frames: sample-type conversion with downmix to mono, the linear
// resampler to 16 kHz that keeps its fractional position between device buffers, and the cutter
// into 320-sample frames with the zero-padded last frame.
#include <cstdint>
#include <span>
#include <vector>

#include "capture/capture_frame.h"

namespace vestral::capture {

// Interleaved buffers of `channels` channels (0 counts as 1) to mono PCM16 in `out` (cleared
// first); a short last group is averaged over the samples present. An f32 group whose mean is NaN
// becomes 0.
void mix_f32_input(std::span<const float> samples, std::uint16_t channels, std::vector<std::int16_t>& out);
void mix_i16_input(std::span<const std::int16_t> samples, std::uint16_t channels, std::vector<std::int16_t>& out);
void mix_u16_input(std::span<const std::uint16_t> samples, std::uint16_t channels, std::vector<std::int16_t>& out);

class CaptureFrameCutter {
public:
    // Appends the samples and returns the whole frames now available, in order.
    std::vector<CaptureFrame> cut(std::span<const std::int16_t> samples);
    // The remainder zero-padded to one frame; none when nothing is pending.
    std::vector<CaptureFrame> flush_padded();
    std::size_t pending() const { return pending_.size(); }

private:
    std::vector<std::int16_t> pending_;
};

class CaptureResampler {
public:
    explicit CaptureResampler(std::uint32_t input_rate) : input_rate_(input_rate == 0 ? 1 : input_rate) {}

    // Consumes mono PCM16 at the input rate; the frames it completes replace the ready frames.
    void resample(std::span<const std::int16_t> samples);
    // The ready frames of the last call, leaving none.
    std::vector<CaptureFrame> take_ready();
    // The last frames of a session: the pending input interpolated up to its end, then the
    // cutter's remainder zero-padded.
    std::vector<CaptureFrame> flush();

    std::uint32_t input_rate() const { return input_rate_; }

private:
    double step() const { return static_cast<double>(input_rate_) / kCaptureRate; }
    std::int16_t interpolate(std::size_t i, std::size_t j) const;

    std::vector<float> pending_;
    double position_ = 0.0;
    std::uint32_t input_rate_;
    CaptureFrameCutter cutter_;
    std::vector<CaptureFrame> ready_;
    std::vector<std::int16_t> scratch_;
};

}  // namespace vestral::capture
