#pragma once
// The Granite Speech front end: 80 HTK mel bins over the fixed 512-point framer, log10 floored 8
// decades below the maximum, scaled to x/4 + 1, consecutive frame pairs stacked into 160-value rows.
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "audio_frontend/hann512_framer.h"
#include "audio_frontend/stft_framer.h"

namespace vestral::models::granite_speech {

inline constexpr const char* GRANITE_FRONTEND_ID = "granite-speech.mel80x2.16khz.mono.v0";
inline constexpr std::size_t GRANITE_N_MELS = 80;
inline constexpr std::size_t GRANITE_ROW_WIDTH = 2 * GRANITE_N_MELS;
// A centred frame every hop: one hop of audio gives the two frames of the first row.
inline constexpr std::size_t GRANITE_MINIMUM_SAMPLES = audio_frontend::HANN512_HOP;

struct GraniteMelFrontend {
    audio_frontend::StftFramer framer;
    std::vector<float> mel_filters;  // 80 rows of 257 weights
};

// Row r holds frame 2r then frame 2r + 1; an odd last frame is dropped.
struct GraniteFeatures {
    std::vector<float> values;
    std::size_t rows = 0;
};

GraniteMelFrontend granite_mel_config();

std::expected<GraniteFeatures, audio_frontend::StftError> granite_logmel(const GraniteMelFrontend& frontend,
                                                                         std::span<const float> samples);

}  // namespace vestral::models::granite_speech
