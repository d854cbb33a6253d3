#pragma once
// The Dolphin front end: a natural-log mel path over the fixed 512-point framer (multilingual packs)
// or Kaldi-style fbank frames (the others), then the pack's global mean and inverse deviation.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "audio_frontend/fbank_frontend_error.h"
#include "audio_frontend/kaldi_fbank.h"
#include "audio_frontend/stft_framer.h"

namespace vestral::models::dolphin {

inline constexpr const char* DOLPHIN_FRONTEND_ID = "dolphin.fbank80.16khz.mono.v0";

struct DolphinLogMel {
    audio_frontend::StftFramer framer;
    std::vector<float> filters;  // 80 rows of 257 weights
    std::size_t n_mels = 0;
    std::size_t n_bins = 0;
};

using DolphinFrontendError = audio_frontend::FbankFrontendError;

std::string fmt_dolphin_frontend_error(const DolphinFrontendError& error);

DolphinLogMel dolphin_logmel_config();

std::expected<audio_frontend::FeatureMatrix, DolphinFrontendError> dolphin_logmel_features(const DolphinLogMel& config,
                                                                                           std::span<const float> samples);

// In place: x = (x - mean[c]) * istd[c]; nothing changes when a check fails.
std::expected<void, DolphinFrontendError> apply_dolphin_global_cmvn(std::span<float> values, std::uint64_t width,
                                                                    std::span<const float> mean, std::span<const float> istd);

}  // namespace vestral::models::dolphin
