#pragma once
// The encoder's input: the raw 16 kHz waveform, at zero mean and unit variance unless the pack says otherwise.
#include <cstdint>
#include <span>
#include <vector>

#include "models/wav2vec2_ctc/import/runtime_contract.h"

namespace vestral::models::wav2vec2_ctc {

// The extractor's first kernel needs this many samples.
inline constexpr std::uint64_t kMinimumSamples = 400;

// Mean and variance accumulated in f64 in sample order; (x - mean) / sqrt(var + 1e-7) as f32.
std::vector<float> normalize_wav2vec2_waveform(std::span<const float> samples);

// The encoder's input: the samples normalised, unless the pack's checkpoint was fitted on them as
// they are.
std::vector<float> wav2vec2_encoder_input(const Wav2Vec2CtcRuntimeConfig& config, std::span<const float> samples);

}  // namespace vestral::models::wav2vec2_ctc
