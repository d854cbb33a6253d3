/*
 * Device buffers are mixed down to mono PCM16, resampled to 16 kHz and cut into fixed frames. The
 * resampler and cutter carry leftover samples and a fractional position between calls, so one
 * resampler serves one stream, fed in arrival order. Each resample call replaces the ready frames,
 * so they must be taken before the next one, and flush comes last and does not return them.
 */
#include "capture/frame_conversion.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vestral::capture {

namespace {

std::int16_t to_pcm16(float value) {
    // A device may hand over NaN; it has no level, so it is silence (a bare cast is undefined).
    if (std::isnan(value)) return 0;
    // Clamped before the cast, because converting an out-of-range float to an integer is
    // undefined.
    const float rounded = std::round(value);
    return static_cast<std::int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
}

// Full scale is symmetric: 1.0 gives 32767 and -1.0 gives -32767. std::clamp passes NaN through,
// so to_pcm16 still catches it.
std::int16_t scaled_unit(float value) { return to_pcm16(std::clamp(value, -1.0f, 1.0f) * 32767.0f); }

// Groups of `channels` samples, each to one mono sample by `finish(mean)`; `value` maps a
// device sample to the summed domain.
template <class Sample, class Value, class Finish>
void mix(std::span<const Sample> samples, std::uint16_t channels, std::vector<std::int16_t>& out, Value value, Finish finish) {
    const std::size_t group = channels == 0 ? 1 : channels;
    out.clear();
    out.reserve(samples.size() / group);
    for (std::size_t at = 0; at < samples.size(); at += group) {
        // Five stereo samples make groups of 2, 2 and 1; the last is divided by 1, so its level is
        // not halved.
        const std::size_t n = std::min(group, samples.size() - at);
        float sum = -0.0f;
        for (std::size_t c = 0; c < n; ++c) sum += value(samples[at + c]);
        out.push_back(finish(sum / static_cast<float>(n)));
    }
}

}  // namespace

void mix_f32_input(std::span<const float> samples, std::uint16_t channels, std::vector<std::int16_t>& out) {
    mix(samples, channels, out, [](float s) { return s; }, scaled_unit);
}

void mix_i16_input(std::span<const std::int16_t> samples, std::uint16_t channels, std::vector<std::int16_t>& out) {
    mix(samples, channels, out, [](std::int16_t s) { return static_cast<float>(s); }, to_pcm16);
}

void mix_u16_input(std::span<const std::uint16_t> samples, std::uint16_t channels, std::vector<std::int16_t>& out) {
    // Unsigned samples are centred on 32768: 0 becomes -32768, 32768 becomes 0 and 65535 becomes
    // 32767.
    mix(samples, channels, out, [](std::uint16_t s) { return static_cast<float>(static_cast<int>(s) - 32768); }, to_pcm16);
}

// With 300 samples pending and 480 arriving, 780 are held: two frames go out and 140 samples stay
// for the next call.
std::vector<CaptureFrame> CaptureFrameCutter::cut(std::span<const std::int16_t> samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::vector<CaptureFrame> frames;
    std::size_t at = 0;
    for (; pending_.size() - at >= kFrameSamples; at += kFrameSamples) {
        CaptureFrame& frame = frames.emplace_back();
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(at), kFrameSamples, frame.begin());
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return frames;
}

std::vector<CaptureFrame> CaptureFrameCutter::flush_padded() {
    std::vector<CaptureFrame> frames;
    if (pending_.empty()) return frames;
    CaptureFrame& frame = frames.emplace_back();
    frame.fill(0);
    // cut leaves fewer than kFrameSamples pending, so the copy cannot run past the frame.
    std::copy(pending_.begin(), pending_.end(), frame.begin());
    pending_.clear();
    return frames;
}

std::int16_t CaptureResampler::interpolate(std::size_t i, std::size_t j) const {
    const float fraction = static_cast<float>(position_ - static_cast<double>(i));
    return scaled_unit(pending_[i] + (pending_[j] - pending_[i]) * fraction);
}

void CaptureResampler::resample(std::span<const std::int16_t> samples) {
    // Input already at 16 kHz bypasses interpolation, so pending_ stays empty and flush has only
    // the cutter's remainder to pad.
    if (input_rate_ == kCaptureRate) {
        ready_ = cutter_.cut(samples);
        return;
    }
    for (std::int16_t s : samples) pending_.push_back(static_cast<float>(s / 32767.0));
    scratch_.clear();
    const double step_size = step();
    // The strict test ensures that sample i + 1 has arrived. At 48000 Hz the step is 3, so 480
    // samples from position 0 yield 160 outputs, at 0 to 477, and leave the position at 480.
    while (static_cast<double>(pending_.size()) > position_ + 1.0) {
        const auto i = static_cast<std::size_t>(std::floor(position_));
        const std::size_t j = std::min(i + 1, pending_.size() - 1);
        scratch_.push_back(interpolate(i, j));
        position_ += step_size;
    }
    std::size_t keep_from = 0;
    // At least one sample is kept as a possible left neighbour for the next buffer. In the 48000
    // Hz case sample 479 stays and the position becomes 1, the first sample of the next buffer.
    if (!pending_.empty()) keep_from = std::min(static_cast<std::size_t>(std::floor(position_)), pending_.size() - 1);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(keep_from));
    position_ -= static_cast<double>(keep_from);
    ready_ = cutter_.cut(scratch_);
}

std::vector<CaptureFrame> CaptureResampler::take_ready() { return std::exchange(ready_, {}); }

std::vector<CaptureFrame> CaptureResampler::flush() {
    scratch_.clear();
    const std::size_t length = pending_.size();
    if (length > 0) {
        const double step_size = step();
        // No more input will come, so this runs past the point where resample stops; beyond the
        // last sample its value is held, as both neighbours are then the same.
        while (position_ < static_cast<double>(length)) {
            const auto i = static_cast<std::size_t>(std::floor(position_));
            if (i >= length) break;
            scratch_.push_back(interpolate(i, std::min(i + 1, length - 1)));
            position_ += step_size;
        }
        pending_.clear();
        position_ = 0.0;
    }
    std::vector<CaptureFrame> frames = cutter_.cut(scratch_);
    // The padded remainder must follow the whole frames, since cut has just moved the final
    // samples into the cutter.
    for (CaptureFrame& last : cutter_.flush_padded()) frames.push_back(last);
    return frames;
}

}  // namespace vestral::capture
