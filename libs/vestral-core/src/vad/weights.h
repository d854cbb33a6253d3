#pragma once
// The Stream-VAD weight set: one safetensors blob compiled into the program, checked tensor by
// tensor against the shapes the hand-written forward pass is built for.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"

namespace vestral::vad {

inline constexpr uint64_t kStreamVadInputWidth = 80;
inline constexpr uint64_t kStreamVadHiddenWidth = 256;
inline constexpr uint64_t kStreamVadMemoryWidth = 128;
inline constexpr uint64_t kStreamVadTaps = 20;
inline constexpr uint64_t kStreamVadBlocks = 7;

// Memory layers, dnn layers, hidden, projection, N1, S1, N2, S2, input width, output width.
inline constexpr std::array<int32_t, 10> STREAM_VAD_HPARAMS{8, 1, 256, 128, 20, 1, 0, 1, 80, 1};

struct StreamVadBlockWeights {
    std::vector<float> fc1_w;     // 256 x 128
    std::vector<float> fc1_b;     // 256
    std::vector<float> fc2_w;     // 128 x 256
    std::vector<float> lookback;  // 128 channels x 20 taps
};

struct StreamVadWeights {
    std::vector<float> fc1_w;           // 256 x 80
    std::vector<float> fc1_b;           // 256
    std::vector<float> fc2_w;           // 128 x 256
    std::vector<float> fc2_b;           // 128
    std::vector<float> fsmn1_lookback;  // 128 x 20
    std::vector<StreamVadBlockWeights> blocks;
    std::vector<float> dnn_w;  // 256 x 128
    std::vector<float> dnn_b;  // 256
    std::vector<float> out_w;  // 1 x 256
    std::array<float, 80> cmvn_mean{};
    std::array<float, 80> cmvn_inv_stddev{};
    float out_b = 0.0f;
};

struct StreamVadWeightsError {
    struct Truncated { uint64_t len, need; };
    struct HeaderNotJson { std::string message; };
    struct MissingTensor { std::string name; };
    struct UnexpectedDtype { std::string name, dtype; };
    struct ElementCount { std::string name; uint64_t got, expected; };
    struct ShapeMismatch { std::string name; std::vector<uint64_t> got, expected; };
    struct DataBytes { std::string name; uint64_t got, expected; };
    struct DataRange { std::string name; uint64_t begin, end; };
    struct HyperparametersMismatch { std::vector<int32_t> found, expected; };
    std::variant<Truncated, HeaderNotJson, MissingTensor, UnexpectedDtype, ElementCount, ShapeMismatch, DataBytes,
                 DataRange, HyperparametersMismatch>
        kind;
    std::string to_string() const;
};

using StreamVadHeader = std::map<std::string, json::Value, std::less<>>;

// Parses the compiled-in blob afresh on every call.
std::expected<StreamVadWeights, StreamVadWeightsError> parse_stream_vad_weights();
// The same parse over any blob.
std::expected<StreamVadWeights, StreamVadWeightsError> parse_stream_vad_weights_from(std::span<const uint8_t> blob);

std::expected<std::vector<float>, StreamVadWeightsError> read_stream_vad_f32_tensor(
    const StreamVadHeader& header, std::span<const uint8_t> data, const std::string& name,
    std::span<const uint64_t> expected_shape);

// Retained host bytes of the weight vectors (capacities), or the overflow text.
std::expected<uint64_t, std::string> quote_stream_vad_weights(const StreamVadWeights& weights);

}  // namespace vestral::vad
