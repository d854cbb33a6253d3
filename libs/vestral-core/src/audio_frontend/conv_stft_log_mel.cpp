/*
 * Computes log-mel features in double precision and narrows them to float at the end. The frame
 * count is settled first and sizes each buffer; the whole signal is then normalised and filtered
 * into a padded copy, over which the kernels slide frame by frame. Log values are held back until
 * the last frame, because the mean removed from each bin needs them all.
 */
#include "audio_frontend/conv_stft_log_mel.h"

#include <algorithm>
#include <cmath>

namespace vestral::audio_frontend {

std::uint64_t conv_stft_frames(const ConvStftLogMel& r, std::uint64_t samples) {
    const std::uint64_t padded = samples + 2 * (r.hop / 2);
    // Two samples are the minimum because the filter reads sample 1 at the start. The window test
    // keeps the unsigned subtraction from wrapping. With hop 160 and window 400, 16000 samples pad
    // to 16160 and give 15760 / 160 + 1 = 99 frames.
    return samples < 2 || padded < r.window ? 0 : (padded - r.window) / r.hop + 1;
}

std::optional<FeatureMatrix> compute_conv_stft_log_mel(const ConvStftLogMel& r, std::span<const float> samples) {
    const std::uint64_t frames = conv_stft_frames(r, samples.size());
    if (frames == 0) return std::nullopt;
    const std::size_t n = samples.size();
    double mean = 0, spread = 0;
    for (float s : samples) mean += s;
    mean /= double(n);
    for (float s : samples) spread += (s - mean) * (s - mean);
    // The small addend keeps the scale finite for a constant signal, whose spread is 0.
    const double scale = 1.0 / (std::sqrt(spread / double(n)) + 1e-8);
    auto normalised = [&](std::size_t i) { return (samples[i] - mean) * scale; };
    const std::uint64_t pad = r.hop / 2;
    std::vector<double> emphasised(n + 2 * pad, 0.0);
    // Index 0 has no predecessor, so sample 1 stands in for it; the `pad` zeros on either side
    // stay untouched.
    for (std::size_t i = 0; i < n; ++i) emphasised[pad + i] = r.emphasis[0] * normalised(i == 0 ? 1 : i - 1) + r.emphasis[1] * normalised(i);

    FeatureMatrix out{std::vector<float>(frames * r.mel_bins), frames, r.mel_bins};
    std::vector<double> power(r.spectrum_bins), logs(frames * r.mel_bins), bin_mean(r.mel_bins, 0.0);
    for (std::uint64_t t = 0; t < frames; ++t) {
        // The frame count guarantees that t * hop + window stays within the padded signal.
        const double* x = emphasised.data() + t * r.hop;
        for (std::uint64_t k = 0; k < r.spectrum_bins; ++k) {
            const float* c = r.cosine.data() + k * r.window;
            const float* s = r.sine.data() + k * r.window;
            double re = 0, im = 0;
            for (std::uint64_t i = 0; i < r.window; ++i) re += c[i] * x[i], im += s[i] * x[i];
            power[k] = std::clamp(re * re + im * im, 1e-8, 1e8);
        }
        for (std::uint64_t m = 0; m < r.mel_bins; ++m) {
            const float* w = r.mel.data() + m * r.spectrum_bins;
            double e = 0;
            for (std::uint64_t k = 0; k < r.spectrum_bins; ++k) e += w[k] * power[k];
            const double v = std::log(std::clamp(e, 1e-8, 1e8) + 1e-8);
            logs[t * r.mel_bins + m] = v;
            bin_mean[m] += v;
        }
    }
    for (std::uint64_t t = 0; t < frames; ++t) {
        for (std::uint64_t m = 0; m < r.mel_bins; ++m) {
            // With a single frame the mean equals the value itself, so finite features come out as
            // zero.
            out.values[t * r.mel_bins + m] = static_cast<float>(logs[t * r.mel_bins + m] - bin_mean[m] / double(frames));
        }
    }
    return out;
}

}  // namespace vestral::audio_frontend
