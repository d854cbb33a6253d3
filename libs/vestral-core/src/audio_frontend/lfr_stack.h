#pragma once
// Low-frame-rate stacking of Kaldi-style fbank frames, as the SAN-M encoders read them: 7 frames
// per row, rows 6 frames apart, the edges repeating the first and last frame.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "audio_frontend/fbank_frontend_error.h"
#include "audio_frontend/kaldi_fbank.h"

namespace vestral::audio_frontend {

inline constexpr std::size_t LFR_STACK = 7;
inline constexpr std::size_t LFR_STRIDE = 6;

// Row i, block j holds frame clamp(6i - 3 + j, 0, T - 1); ceil(T / 6) rows of 7 × width values.
std::expected<FeatureMatrix, FbankFrontendError> stack_lfr_frames(std::span<const float> values, std::uint64_t width);

}  // namespace vestral::audio_frontend
