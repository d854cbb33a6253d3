#pragma once
// Low-frame-rate stacking of Kaldi-style fbank frames (7 frames per row, rows 6 frames apart), the
// error through which the SenseVoice and FunASR-Nano front ends report failures, and a request's
// encoder input rows.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "audio_frontend/fbank_frontend_error.h"
#include "audio_frontend/kaldi_fbank.h"

namespace vestral::models::sensevoice {

inline constexpr std::size_t LFR_STACK = 7;
inline constexpr std::size_t LFR_STRIDE = 6;

using SenseVoiceFrontendError = audio_frontend::FbankFrontendError;

std::string fmt_sensevoice_frontend_error(const SenseVoiceFrontendError& error);

// Row i, block j holds frame clamp(6i - 3 + j, 0, T - 1).
std::expected<audio_frontend::FeatureMatrix, SenseVoiceFrontendError> sensevoice_lfr_stack(std::span<const float> values,
                                                                                           std::uint64_t width);

// 16 kHz samples -> 80-bin Hamming fbank -> LFR rows -> the pack's CMVN ("am.mvn.*" in refusals).
std::expected<audio_frontend::FeatureMatrix, SenseVoiceFrontendError> sensevoice_request_features(std::span<const float> samples,
                                                                                                  std::span<const float> neg_mean,
                                                                                                  std::span<const float> inv_stddev);

}  // namespace vestral::models::sensevoice
