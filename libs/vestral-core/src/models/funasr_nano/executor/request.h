#pragma once
// One FunASR-Nano request on its owner's runtime: the 40 s cap, fbank and LFR rows with their
// scaling and positions, the encoder and the adaptor, the audio token rows kept, the ChatML
// prompt within the decoder's positions, and the greedy decode.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "models/funasr_nano/runtime/prepared_runtime.h"

namespace vestral::models::funasr_nano {

inline constexpr std::uint64_t kFunasrNanoSampleRate = 16000;
inline constexpr float kFunasrNanoAudioCapSeconds = 40.0f;

// 16 kHz mono samples to the transcript text; the failure is the family's request text.
std::expected<std::string, std::string> execute_funasr_nano_request(FunasrNanoRuntime& runtime, std::span<const float> samples);

}  // namespace vestral::models::funasr_nano
