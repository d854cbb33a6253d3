#pragma once
// The fixed 16 kHz geometry shared by the Granite Speech and Parakeet front ends: a 512-point FFT
// over 400-sample periodic Hann frames centred in the FFT frame, hop 160, reflected ends.
#include <cstddef>
#include <span>
#include <vector>

#include "audio_frontend/stft_framer.h"

namespace vestral::audio_frontend {

inline constexpr std::size_t HANN512_N_FFT = 512;
inline constexpr std::size_t HANN512_WIN_LENGTH = 400;
inline constexpr std::size_t HANN512_HOP = 160;
inline constexpr std::size_t HANN512_BINS = HANN512_N_FFT / 2 + 1;

// 512 values: the 400-sample periodic Hann at offset 56, zeros elsewhere.
std::vector<float> hann512_window();

StftFramer hann512_framer();

// Frame-major mel energies: out[t*n_mels + m] = sum over bins k (in order) of power[t][k]*filter[m][k], in f32.
std::vector<float> project_mel_f32(const PowerSpectrogram& power, std::span<const float> filters, std::size_t n_mels);

}  // namespace vestral::audio_frontend
