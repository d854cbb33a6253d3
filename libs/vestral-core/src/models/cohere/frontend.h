#pragma once
// The Cohere Transcribe front end: pre-emphasis, zero-centred frames with the pack's window (last
// frame dropped), the pack's mel filters, ln(e + 2^-24) and per-feature normalisation with the
// sample deviation.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "audio/audio_buffer.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_data.h"

namespace vestral::models::cohere {

inline constexpr const char* COHERE_FRONTEND_ID = "cohere-transcribe.logmel128.preemphasis.16khz.mono.v0";

struct CohereFrontendMetadata {
    std::size_t n_mels = 0;
    std::size_t n_fft = 0;
    std::size_t hop_length = 0;
    std::size_t win_length = 0;
    std::uint32_t sample_rate = 0;
};

struct CohereFrontendPlan {
    std::vector<float> window;  // win_length values, centred in the FFT frame when used
    std::vector<float> mel_fb;  // n_mels rows of n_bins weights
    std::size_t n_fft = 0;
    std::size_t hop_length = 0;
    std::size_t win_length = 0;
    std::size_t n_mels = 0;
    std::uint32_t sample_rate = 0;
};

// Frame-major: row t holds the n_mels values of frame t.
struct CohereLogMel {
    std::vector<float> values;
    std::size_t n_frames = 0;
    std::size_t n_mels = 0;
};

struct CohereFrontendError {
    enum class Kind : std::uint8_t { Metadata, TensorRead, InvalidSamples, FrameOverflow };
    Kind kind;
    std::string tensor;  // TensorRead
    std::string detail;  // Metadata, TensorRead (the read error)
    std::string to_string() const;
};

std::expected<CohereFrontendPlan, CohereFrontendError> load_cohere_frontend_tensors(const ggml_runtime::GgufTensorReader& reader,
                                                                                   const CohereFrontendMetadata& metadata);

// Bytes the plan retains; the error is a finished text.
std::expected<std::uint64_t, std::string> quote_cohere_frontend(const CohereFrontendPlan& plan);

// Centred frames with the last one dropped: one hop of audio gives the first.
std::expected<std::uint64_t, std::string> cohere_audio_minimum(const ggml_runtime::GgufMetadata& metadata);

std::expected<CohereLogMel, CohereFrontendError> cohere_logmel(const audio::AudioBuffer& buffer, const CohereFrontendPlan& plan);

}  // namespace vestral::models::cohere
