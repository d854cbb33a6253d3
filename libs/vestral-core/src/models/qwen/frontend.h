#pragma once
// The Qwen3-ASR log-mel front end: the pack's window and filters, zero-centred frames with the last
// one dropped, an f64 mel projection, Whisper-style log10 scaling; no fixed length.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "audio/audio_buffer.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_data.h"

namespace vestral::models::qwen {

struct QwenMelMetadata {
    std::size_t n_mels = 0;
    std::size_t n_fft = 0;
    std::size_t win_length = 0;
    std::size_t hop_length = 0;
    std::uint32_t sample_rate = 0;
};

struct QwenMelFrontend {
    std::vector<float> window;
    std::vector<float> mel_filters;  // n_bins rows of n_mels weights
    std::size_t n_fft = 0;
    std::size_t hop_length = 0;
    std::size_t n_mels = 0;
    std::uint32_t sample_rate = 0;
};

// Mel-major: row m holds the frames of mel m in time order.
struct QwenLogMel {
    std::vector<float> values;
    std::size_t n_mels = 0;
    std::size_t n_frames = 0;
};

struct QwenMelFrontendError {
    enum class Kind : std::uint8_t { TensorRead, Metadata, InvalidSamples, FrameOverflow, MelProjection };
    Kind kind;
    std::string tensor;  // TensorRead
    std::string detail;  // TensorRead (the read error), Metadata, MelProjection
    std::string to_string() const;
};

std::expected<QwenMelFrontend, QwenMelFrontendError> load_qwen_mel_tensors(const ggml_runtime::GgufTensorReader& reader,
                                                                           const QwenMelMetadata& metadata);

std::expected<QwenLogMel, QwenMelFrontendError> qwen_logmel(const audio::AudioBuffer& buffer, const QwenMelFrontend& frontend);

// Zero-centred frames with the last one dropped: one hop of audio gives the first.
std::expected<std::uint64_t, std::string> qwen3_asr_audio_minimum(const ggml_runtime::GgufMetadata& metadata);

}  // namespace vestral::models::qwen
