/*
 * Provides separate steps for turning samples into scaled log-mel features: pre-emphasis, a
 * centred power spectrogram without its last frame, two mel projections and a log scaling. The
 * projections read the spectrogram frame by frame, but they expect different filter layouts and
 * write different output layouts, so they are not interchangeable. Both skip the zero weights at
 * either end of a bin's mel range, to save work without changing the sums.
 */
#include "audio_frontend/spectral_steps.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vestral::audio_frontend {

std::vector<float> pre_emphasis(std::span<const float> samples, float coeff) {
    std::vector<float> y(samples.begin(), samples.end());
    const float c = -coeff;
    // Reads the untouched input rather than y, so the order of the loop does not matter. The first
    // sample passes unchanged: 1, 1 with coefficient 0.97 gives 1 and about 0.03.
    for (std::size_t i = 1; i < y.size(); ++i) y[i] = samples[i - 1] * c + samples[i];
    return y;
}

namespace {

// Per bin, the span of mels with a non-zero weight: a zero weight adds +0 to a sum (which started at
// +0) and so changes nothing, unless the power is not finite, where every weight takes part.
struct MelSpan {
    // Half-open range; a bin that no mel uses ends up with begin == end, and its inner loop does
    // nothing.
    std::size_t begin = 0, end = 0;
};

std::vector<MelSpan> non_zero_spans(const float* by_bin, std::size_t bins, std::size_t n_mels) {
    std::vector<MelSpan> spans(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        const float* f = by_bin + k * n_mels;
        // Only the outer zeros are trimmed; a zero between two non-zero weights stays inside the
        // span.
        std::size_t begin = 0, end = n_mels;
        while (begin < end && f[begin] == 0.0f) ++begin;
        while (end > begin && f[end - 1] == 0.0f) --end;
        spans[k] = {begin, end};
    }
    return spans;
}

MelSpan span_for(const std::vector<MelSpan>& spans, std::size_t k, float power, std::size_t n_mels) {
    // Infinity or NaN times a zero weight is NaN, so the full range is needed to reach the same
    // result as an untrimmed product.
    return std::isfinite(power) ? spans[k] : MelSpan{0, n_mels};
}

}  // namespace

// Takes filters with one row per mel and returns frame-major values, summed in float.
std::vector<float> project_mel_f32(const PowerSpectrogram& power, std::span<const float> filters, std::size_t n_mels) {
    const std::size_t bins = power.n_bins;
    // Bins-major filters let one pass over a frame's bins feed every mel's running sum: each sum
    // still adds its bins in order, and the mels are independent lanes.
    std::vector<float> by_bin(bins * n_mels);
    for (std::size_t m = 0; m < n_mels; ++m) {
        for (std::size_t k = 0; k < bins; ++k) by_bin[k * n_mels + m] = filters[m * bins + k];
    }
    const auto spans = non_zero_spans(by_bin.data(), bins, n_mels);
    std::vector<float> out(power.n_frames * n_mels, 0.0f);
    for (std::size_t t = 0; t < power.n_frames; ++t) {
        const float* row = power.values.data() + t * bins;
        float* e = out.data() + t * n_mels;
        for (std::size_t k = 0; k < bins; ++k) {
            const float p = row[k];
            const float* f = by_bin.data() + k * n_mels;
            const auto [begin, end] = span_for(spans, k, p, n_mels);
            for (std::size_t m = begin; m < end; ++m) e[m] += p * f[m];
        }
    }
    return out;
}

// Takes filters with one row per bin and returns mel-major values, out[m * frames + t]. Sums are
// kept in double and rounded to float once per frame and mel.
std::vector<float> project_mel_f64_bins_major(const PowerSpectrogram& power, std::span<const float> filters, std::size_t n_mels) {
    const std::size_t frames = power.n_frames, bins = power.n_bins;
    std::vector<float> out(frames * n_mels);
    const auto spans = non_zero_spans(filters.data(), bins, n_mels);
    std::vector<double> sums(n_mels);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* row = power.values.data() + t * bins;
        std::fill(sums.begin(), sums.end(), 0.0);
        for (std::size_t k = 0; k < bins; ++k) {
            const double p = row[k];
            const float* f = filters.data() + k * n_mels;
            const auto [begin, end] = span_for(spans, k, row[k], n_mels);
            for (std::size_t m = begin; m < end; ++m) sums[m] += static_cast<double>(f[m]) * p;
        }
        for (std::size_t m = 0; m < n_mels; ++m) out[m * frames + t] = static_cast<float>(sums[m]);
    }
    return out;
}

void whisper_log_scale(std::vector<float>& values) {
    float max = -std::numeric_limits<float>::infinity();
    for (auto& v : values) {
        v = whisper_log10(v);
        // A NaN never passes this test, so it cannot become the maximum that sets the floor for
        // all the values.
        if (v > max) max = v;
    }
    whisper_log_floor(values, max);
}

void whisper_log_floor(std::span<float> logs, float max) {
    const float floor = max - 8.0f;
    // With a maximum of 2 the floor is -6, so logs from -6 to 2 map to -0.5 to 1.5. A NaN fails
    // the comparison and takes the floor.
    for (auto& v : logs) v = ((v > floor ? v : floor) + 4.0f) * 0.25f;
}

std::expected<PowerSpectrogram, DropLastFailure> zero_center_power_drop_last(std::span<const float> samples, std::size_t n_fft,
                                                                             std::size_t win_length, std::size_t hop,
                                                                             std::span<const float> window) {
    auto framer = StftFramer::create_centred(n_fft, win_length, hop, PadMode::ZeroCenter, window);
    if (!framer) return std::unexpected(DropLastFailure::FrameOverflow);
    auto power = framer->power_spectrogram(samples);
    if (!power || power->n_frames == 0) return std::unexpected(DropLastFailure::FrameOverflow);
    // Dropping the last frame of a single-frame result would leave nothing, so this is reported as
    // a separate failure.
    if (power->n_frames == 1) return std::unexpected(DropLastFailure::InvalidSamples);
    power->n_frames -= 1;
    // Frames are stored one after another, so cutting the tail removes exactly the last one; the
    // count must already be reduced here.
    power->values.resize(power->n_frames * power->n_bins);
    return std::move(*power);
}

}  // namespace vestral::audio_frontend
