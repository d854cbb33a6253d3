#pragma once
// The fixed 16 kHz geometry shared by the Granite Speech and Parakeet front ends: a 512-point FFT
// over 400-sample periodic Hann frames centred in the FFT frame, hop 160, reflected ends.
#include <cstddef>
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

}  // namespace vestral::audio_frontend
