#pragma once
// The MiMo-ASR tokenizer input: resampling to the tokenizer's rate, then a log-mel of the
// magnitude spectrum with the pack's window and filters, an f64 projection and a clip floor.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "packs/gguf_tensor_data.h"

namespace vestral::models::mimo_asr {

inline constexpr const char* MIMO_FRONTEND_ID = "mimo-tokenizer-rvq-v0";

struct MimoMelMetadata {
    std::uint32_t sample_rate = 0;
    std::size_t n_fft = 0;
    std::size_t hop_length = 0;
    std::size_t win_length = 0;
    std::size_t n_mels = 0;
    float log_clip = 0.0f;
};

struct MimoMelFrontend {
    std::vector<float> window;       // win_length values, centred in the FFT frame when shorter
    std::vector<float> mel_filters;  // n_bins rows of n_mels weights
    std::size_t n_fft = 0;
    std::size_t hop_length = 0;
    std::uint32_t sample_rate = 0;
    std::size_t n_mels = 0;
    float log_clip = 0.0f;
};

// Mel-major: row m holds the frames of mel m in time order.
struct MimoLogMel {
    std::vector<float> values;
    std::size_t n_mels = 0;
    std::size_t n_frames = 0;
};

struct MimoMelFrontendError {
    enum class Kind : std::uint8_t { TensorRead, InvalidSamples, ZeroFrames };
    Kind kind;
    std::string tensor;  // TensorRead
    std::string detail;  // TensorRead (the read error)
    std::string to_string() const;
};

// The samples at the target rate, starting with the resampler's delay: the output of the whole
// sub-chunks in the input zero-padded past its last 4096-sample block (the planner's length);
// none for a zero rate, a length that overflows or a resampler that cannot be built.
std::optional<std::vector<float>> mimo_resampled_input(std::span<const float> samples, std::uint32_t source_rate,
                                                       std::uint32_t target_rate);

std::expected<MimoMelFrontend, MimoMelFrontendError> load_mimo_mel_tensors(const ggml_runtime::GgufTensorReader& reader,
                                                                          const MimoMelMetadata& metadata);

// Bytes the tensors will retain, predicted from the metadata; the error is a finished text.
std::expected<std::uint64_t, std::string> quote_mimo_mel_plan(const MimoMelMetadata& metadata);
// Bytes the loaded tensors retain; the error is a finished text.
std::expected<std::uint64_t, std::string> quote_mimo_mel_tensors(const MimoMelFrontend& frontend);

std::expected<MimoLogMel, MimoMelFrontendError> mimo_logmel(std::span<const float> samples, const MimoMelFrontend& frontend);

}  // namespace vestral::models::mimo_asr
