#pragma once
// The Parakeet (CTC and TDT) front end: pre-emphasis, the fixed 512-point framer, Slaney mel bins,
// ln(e + 2^-24) and per-feature normalisation with population statistics.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "audio_frontend/stft_framer.h"

namespace vestral::models::parakeet {

inline constexpr const char* PARAKEET_CTC_FRONTEND_ID = "parakeet-ctc.logmel80.16khz.mono.v0";
inline constexpr const char* PARAKEET_TDT_FRONTEND_ID = "parakeet-tdt.logmel128.16khz.mono.v0";

struct ParakeetMelFrontend {
    audio_frontend::StftFramer framer;
    std::vector<float> mel_filters;  // n_mels rows of n_bins weights
    std::size_t n_mels = 0;
    std::size_t n_bins = 0;
};

// Frame-major: row t holds the n_mels values of frame t.
struct ParakeetLogMel {
    std::vector<float> values;
    std::size_t n_frames = 0;
    std::size_t n_mels = 0;
};

// The framer's failure, worded for this front end.
struct ParakeetFrontendError {
    audio_frontend::StftError stft;
    std::string to_string() const;
};

ParakeetMelFrontend parakeet_mel_config(std::size_t n_mels);

std::expected<ParakeetLogMel, ParakeetFrontendError> parakeet_ctc_logmel(const ParakeetMelFrontend& frontend,
                                                                         std::span<const float> samples);

}  // namespace vestral::models::parakeet
