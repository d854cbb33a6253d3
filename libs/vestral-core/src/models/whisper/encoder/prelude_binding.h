#pragma once
// The encoder prelude's tensors checked against the request's mel input and the model width:
// each convolution kernel's storage order, and how many encoder frames the convolutions produce.
// Shapes only; no tensor data is read.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "models/whisper/import/errors.h"
#include "models/whisper/runtime/tensor_materialization.h"

namespace vestral::models::whisper {

struct WhisperConvBinding {
    std::string weight_name;
    std::string bias_name;
    std::uint64_t weight_elements = 0;
    std::uint64_t bias_elements = 0;
    std::uint64_t kernel = 3;
    std::uint64_t in_channels = 0;
    std::uint64_t out_channels = 0;
    std::uint64_t stride = 1;
    std::uint64_t padding = 1;
    std::uint64_t dilation = 1;
    bool pytorch_order = false;  // stored [out, in, 3] rather than [3, in, out]
    bool operator==(const WhisperConvBinding&) const = default;
};

struct WhisperPositionalBinding {
    std::string name;
    std::uint64_t sequence_length = 0;  // positions available
};

struct WhisperEncoderPreludeBinding {
    WhisperConvBinding conv1;
    WhisperConvBinding conv2;
    WhisperPositionalBinding positional;
    std::uint64_t mel_bins = 0;
    std::uint64_t mel_frames = 0;
    std::uint64_t projected_frames = 0;  // after conv2
    std::uint64_t hidden = 0;
};

struct WhisperPreludeBindingError {
    enum class Kind : std::uint8_t { InputInvalid, TensorShapeInvalid, PositionalCapacity };
    Kind kind;
    std::string message;
    std::string tensor;                // TensorShapeInvalid: the tensor's name
    std::vector<std::uint64_t> dims;   // TensorShapeInvalid: its dims
    std::string label;                 // TensorShapeInvalid, PositionalCapacity
    std::string to_string() const;
    // Input refusals are prelude failures, shape refusals binding failures of the tensor, and a
    // short positional table the unsupported slice primitive.
    WhisperExecutorError to_executor_error() const;
};

// (L + 2P - D(K - 1) - 1) / S + 1 with every step checked; the error is the refusal text.
std::expected<std::uint64_t, std::string> conv1d_output_frames(std::uint64_t input_frames, std::uint64_t kernel,
                                                               std::uint64_t stride, std::uint64_t padding,
                                                               std::uint64_t dilation);

// `mel_bins` and `mel_frames` describe the request's log-mel input, `mels_count` is the pack's.
std::expected<WhisperEncoderPreludeBinding, WhisperPreludeBindingError> bind_whisper_encoder_prelude(
    const MaterializedWhisperEncoder& encoder, std::uint64_t mel_bins, std::uint64_t mel_frames, std::uint64_t hidden,
    std::uint64_t mels_count);

}  // namespace vestral::models::whisper
