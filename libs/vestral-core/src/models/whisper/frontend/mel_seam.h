#pragma once
// The executor's mel/input preparation seam: checks the request audio, asks the Whisper log-mel
// front end for exactly the frames the encoder expects and checks the shape it returns.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "audio/audio_buffer.h"
#include "models/whisper/import/errors.h"
#include "models/whisper/import/hparams.h"

namespace vestral::models::whisper {

inline constexpr std::string_view kWhisperMelSeamId = "whisper-mel-feature-input-frontend-v0";

// Mel-major values: row m holds the n_frames values of mel m.
struct WhisperMelFeatures {
    std::vector<float> values;
    std::string_view source = kWhisperMelSeamId;
    std::uint64_t n_mels = 0;
    std::uint64_t n_frames = 0;
};

// On up to `threads` threads; the same values on any count.
std::expected<WhisperMelFeatures, WhisperExecutorError> whisper_mel_feature_input(const WhisperGgufMetadata& metadata,
                                                                                 const audio::AudioBuffer& audio, std::size_t threads = 1);

}  // namespace vestral::models::whisper
