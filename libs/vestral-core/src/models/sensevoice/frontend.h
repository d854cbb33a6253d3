#pragma once
// The SenseVoice name of the shared low-frame-rate stacking, the error through which the SenseVoice
// and FunASR-Nano front ends report failures, and a request's encoder input rows.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "audio_frontend/fbank_frontend_error.h"
#include "audio_frontend/kaldi_fbank.h"
#include "audio_frontend/lfr_stack.h"

namespace vestral::models::sensevoice {

using SenseVoiceFrontendError = audio_frontend::FbankFrontendError;

// The fbank's first frame needs a whole window.
inline constexpr std::uint64_t kSenseVoiceMinimumSamples = audio_frontend::FBANK80_HAMMING_OPTIONS.frame_length;

std::string fmt_sensevoice_frontend_error(const SenseVoiceFrontendError& error);

// The shared stacking (audio_frontend/lfr_stack.h) under the family's name.
inline std::expected<audio_frontend::FeatureMatrix, SenseVoiceFrontendError> sensevoice_lfr_stack(std::span<const float> values,
                                                                                                  std::uint64_t width) {
    return audio_frontend::stack_lfr_frames(values, width);
}

// 16 kHz samples -> 80-bin Hamming fbank -> LFR rows -> the pack's CMVN ("am.mvn.*" in refusals).
std::expected<audio_frontend::FeatureMatrix, SenseVoiceFrontendError> sensevoice_request_features(std::span<const float> samples,
                                                                                                  std::span<const float> neg_mean,
                                                                                                  std::span<const float> inv_stddev);

}  // namespace vestral::models::sensevoice
