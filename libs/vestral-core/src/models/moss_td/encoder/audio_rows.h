#pragma once
// One request's 16 kHz mono samples to the audio rows the decoder prompt splices in: 30 s windows,
// each through the Whisper log-mel front end, the encoder and the adaptor, rows in time order.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace vestral::models::moss_td {

struct MossTdEncoderRuntime;
struct MossTdEncoderError;

inline constexpr std::uint64_t kMossTdWindowSamples = 480'000;
inline constexpr std::uint64_t kMossTdSamplesPerFrame = 320;  // conv2 halves the 100 mel frames a second

struct MossTdAudioRows {
    std::vector<float> values;  // rows x decoder width, row-major
    std::uint64_t rows = 0;
};

std::expected<MossTdAudioRows, MossTdEncoderError> run_moss_td_audio_rows(MossTdEncoderRuntime& runtime, std::span<const float> samples);

}  // namespace vestral::models::moss_td
