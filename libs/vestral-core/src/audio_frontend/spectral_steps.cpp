#include "audio_frontend/spectral_steps.h"

#include <cmath>
#include <limits>

namespace vestral::audio_frontend {

std::vector<float> pre_emphasis(std::span<const float> samples, float coeff) {
    std::vector<float> y(samples.begin(), samples.end());
    const float c = -coeff;
    for (std::size_t i = 1; i < y.size(); ++i) y[i] = samples[i - 1] * c + samples[i];
    return y;
}

std::vector<float> project_mel_f32(const PowerSpectrogram& power, std::span<const float> filters, std::size_t n_mels) {
    std::vector<float> out(power.n_frames * n_mels);
    const auto bins = power.n_bins;
    for (std::size_t t = 0; t < power.n_frames; ++t) {
        const float* row = power.values.data() + t * bins;
        for (std::size_t m = 0; m < n_mels; ++m) {
            const float* filter = filters.data() + m * bins;
            float e = 0.0f;
            for (std::size_t k = 0; k < bins; ++k) e += row[k] * filter[k];
            out[t * n_mels + m] = e;
        }
    }
    return out;
}

std::vector<float> project_mel_f64_bins_major(const PowerSpectrogram& power, std::span<const float> filters, std::size_t n_mels) {
    const std::size_t frames = power.n_frames, bins = power.n_bins;
    std::vector<float> out(frames * n_mels);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* row = power.values.data() + t * bins;
        for (std::size_t m = 0; m < n_mels; ++m) {
            double s = 0.0;
            for (std::size_t k = 0; k < bins; ++k) s += static_cast<double>(filters[k * n_mels + m]) * row[k];
            out[m * frames + t] = static_cast<float>(s);
        }
    }
    return out;
}

void whisper_log_scale(std::vector<float>& values) {
    float max = -std::numeric_limits<float>::infinity();
    for (auto& v : values) {
        v = v > 1e-10f ? std::log10(v) : -10.0f;
        if (v > max) max = v;
    }
    const float floor = max - 8.0f;
    for (auto& v : values) v = ((v > floor ? v : floor) + 4.0f) * 0.25f;
}

std::expected<PowerSpectrogram, DropLastFailure> zero_center_power_drop_last(std::span<const float> samples, std::size_t n_fft,
                                                                             std::size_t win_length, std::size_t hop,
                                                                             std::span<const float> window) {
    auto framer = StftFramer::create(n_fft, win_length, hop, PadMode::ZeroCenter, center_window(window, n_fft));
    if (!framer) return std::unexpected(DropLastFailure::FrameOverflow);
    auto power = framer->power_spectrogram(samples);
    if (!power || power->n_frames == 0) return std::unexpected(DropLastFailure::FrameOverflow);
    if (power->n_frames == 1) return std::unexpected(DropLastFailure::InvalidSamples);
    power->n_frames -= 1;
    power->values.resize(power->n_frames * power->n_bins);
    return std::move(*power);
}

}  // namespace vestral::audio_frontend
