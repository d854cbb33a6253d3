#pragma once
// Small steps shared by the pack-driven and fixed-geometry log-mel front ends.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "audio_frontend/stft_framer.h"

namespace vestral::audio_frontend {

// y[0] = x[0]; y[i] = x[i-1] * (-coeff) + x[i] in f32.
std::vector<float> pre_emphasis(std::span<const float> samples, float coeff);

// Frame-major mel energies: out[t*n_mels + m] = sum over bins k (in order) of power[t][k]*filter[m][k], in f32.
std::vector<float> project_mel_f32(const PowerSpectrogram& power, std::span<const float> filters, std::size_t n_mels);

// Mel-major energies from filters stored as n_bins rows of n_mels weights: out[m*T + t] = sum over
// bins k (in order) of filter[k*n_mels + m]*power[t][k], products and sum in f64, rounded to f32.
std::vector<float> project_mel_f64_bins_major(const PowerSpectrogram& power, std::span<const float> filters, std::size_t n_mels);

// In place: log10 with values at or below 1e-10 taken as -10, floored 8 below the maximum (a NaN
// takes the floor), then (x + 4) / 4.
void whisper_log_scale(std::vector<float>& values);
// Its two steps: one value's log10, and the floor below `max` (the largest log) with the scaling.
inline float whisper_log10(float v) { return v > 1e-10f ? std::log10(v) : -10.0f; }
void whisper_log_floor(std::span<float> logs, float max);

// How a whole-buffer framing that drops its last frame refuses: no frames at all (or a framer error)
// versus a single frame, which leaves nothing once the last one is dropped.
enum class DropLastFailure : std::uint8_t { FrameOverflow, InvalidSamples };

// Zero-centred framing with the window centred in the FFT frame; the last frame is dropped.
std::expected<PowerSpectrogram, DropLastFailure> zero_center_power_drop_last(std::span<const float> samples, std::size_t n_fft,
                                                                             std::size_t win_length, std::size_t hop,
                                                                             std::span<const float> window);

}  // namespace vestral::audio_frontend
