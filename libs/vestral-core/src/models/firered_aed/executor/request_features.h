#pragma once
// What a FireRed AED request reads before any runtime is taken: the pack's configuration, tokens
// and CMVN vectors, the normalised fbank frames of its audio, and the checks that the audio is
// long enough and its encoder frames fit the pack's relative-position table.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "audio/audio_buffer.h"
#include "models/firered_aed/executor/executor_error.h"
#include "models/firered_aed/import/config.h"
#include "packs/runtime_source.h"

namespace vestral::models::firered_aed {

// Fewer samples give no more than six fbank frames, which the encoder cannot subsample.
inline constexpr std::uint64_t kFireRedAedMinimumSamples = 1360;

struct FireRedAedPackModel {
    FireRedConfig config;
    std::vector<std::string> tokens;
    std::vector<float> neg_mean, inv_stddev;
};

std::expected<FireRedAedPackModel, FireRedAedExecutorError> read_firered_aed_pack_model(const ggml_runtime::RuntimeSource& source);

struct FireRedAedFeatures {
    std::vector<float> values;  // frames × feature_dim, CMVN applied
    std::uint64_t frames = 0;
};

std::expected<FireRedAedFeatures, FireRedAedExecutorError> firered_aed_request_features(const FireRedAedPackModel& model, const audio::AudioBuffer& audio);

// The encoder frames of `frames` fbank frames within ⌈pe_len / 2⌉; `seconds` is the request's duration.
std::expected<void, FireRedAedExecutorError> check_firered_aed_window(const FireRedConfig& config, std::uint64_t frames, float seconds);

}  // namespace vestral::models::firered_aed
