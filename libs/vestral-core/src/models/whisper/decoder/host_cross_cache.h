#pragma once
// Cross-attention keys and values of one request kept on the host as f16, for decoder steps
// without the persistent decoder: a layer's pair is projected from the encoder output the first
// time a step needs it, on a runner of its own, and kept for the request's later steps.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "models/whisper/decoder/decoder_seam.h"
#include "models/whisper/import/errors.h"
#include "models/whisper/import/ggml_tensor_binding.h"

namespace vestral::models::whisper {

struct HostCrossAttentionLayer {
    std::shared_ptr<const std::vector<std::uint16_t>> keys;  // frames rows of the model width
    std::shared_ptr<const std::vector<std::uint16_t>> values;
};

// Valid only for the encoder output it was projected from: one per request.
struct HostCrossAttentionCache {
    std::map<std::uint64_t, HostCrossAttentionLayer> layers;
    std::uint64_t misses = 0;  // layers projected so far
};

struct HostLinear {
    std::string weight;
    std::optional<std::string> bias;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
};

// The encoder hidden states (frames rows of the weight's input width) through one linear:
// frames rows of its output width.
std::expected<std::vector<float>, WhisperDecoderGraphError> project_cross_attention_cache(
    const DecoderTensorSource& source, std::span<const float> encoder_hidden, std::uint64_t frames, const HostLinear& linear,
    std::string_view label, const ggml_runtime::GraphRunnerOptions& options);

// The layer's pair from the cache, projected and kept when it lacks it. An empty
// `encoder_hidden` means none was given.
std::expected<HostCrossAttentionLayer, WhisperDecoderGraphError> host_cross_attention_layer(
    HostCrossAttentionCache& cache, const DecoderTensorSource& source, const WhisperDecoderLayerTensors& layer,
    std::uint64_t width, std::span<const float> encoder_hidden, std::uint64_t frames,
    const ggml_runtime::GraphRunnerOptions& options);

}  // namespace vestral::models::whisper
