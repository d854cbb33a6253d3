#pragma once
// What a wav2vec2-ctc pack must hold: its metadata read into the runtime configuration (tolerant
// unsigned parse, defaults, cross checks), the required tensors with their exact shapes, and the
// encoder block stack against the architecture's descriptor.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nn/strided_stack.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "registry/block_stack_check.h"

namespace vestral::models::wav2vec2_ctc {

inline constexpr std::string_view kWav2Vec2Architecture = "wav2vec2-ctc";

enum class FeatureExtractorNorm : std::uint8_t { Group, Layer };

// The fixed feature extractor: seven convolutions of 512 channels.
inline constexpr std::uint64_t kExtractorLayers = 7;
inline constexpr std::uint64_t kExtractorChannels = 512;
inline constexpr std::uint64_t kExtractorKernels[kExtractorLayers] = {10, 3, 3, 3, 3, 2, 2};
inline constexpr std::uint64_t kExtractorStrides[kExtractorLayers] = {5, 2, 2, 2, 2, 2, 2};
inline constexpr nn::StridedStack kExtractorStack{kExtractorKernels, kExtractorStrides};

struct Wav2Vec2CtcRuntimeConfig {
    std::uint64_t n_layers = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t n_heads = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t ffn_dim = 0;
    std::uint64_t vocab_size = 0;
    std::uint64_t num_conv_pos_embeddings = 0;
    std::uint64_t num_conv_pos_embedding_groups = 0;
    std::uint32_t blank_token_id = 0;
    FeatureExtractorNorm feat_extract_norm = FeatureExtractorNorm::Group;
    bool do_stable_layer_norm = false;
    bool conv_bias = false;
    std::uint64_t pos_conv_depth = 1;
    bool do_normalize = true;  // the waveform goes to the encoder at zero mean and unit variance
};

// Encoder frames of n samples: each extractor layer keeps (L - width) / stride + 1 frames.
inline std::uint64_t wav2vec2_frame_count(std::uint64_t samples) { return kExtractorStack.frames(samples); }

std::expected<FeatureExtractorNorm, ggml_runtime::MetadataEntryError> parse_feat_extract_norm(std::string_view text);
std::expected<Wav2Vec2CtcRuntimeConfig, ggml_runtime::MetadataEntryError> parse_wav2vec2_ctc_runtime_config(
    const ggml_runtime::GgufMetadata& metadata);

// The pack's tensor names: a part of extractor layer `layer`, the positional layers' weights and
// biases (indexed for a stack of two or more), a suffix of encoder layer `layer`.
std::string wav2vec2_extractor_name(std::uint64_t layer, std::string_view part);
std::vector<std::pair<std::string, std::string>> wav2vec2_positional_names(std::uint64_t depth);
std::string wav2vec2_layer_name(std::uint64_t layer, std::string_view suffix);

// A required tensor and the dims the index must hold for it (innermost first).
struct RequiredTensor {
    std::string name;
    std::vector<std::uint64_t> dims;
};
std::vector<RequiredTensor> wav2vec2_required_tensors(const Wav2Vec2CtcRuntimeConfig& config);

// Metadata first (wrapped with the re-convert hint), then every required tensor.
std::optional<std::string> check_wav2vec2_ctc_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                            const ggml_runtime::GgufTensorIndex& index);
std::optional<std::string> check_wav2vec2_ctc_runtime_contract(const ggml_runtime::RuntimeSource& pack);

// The pack's layer count against the layers bound from it, and both against the descriptor.
std::expected<void, std::string> check_wav2vec2_ctc_block_stack(const std::optional<registry::BlockStackDeclaration>& declaration,
                                                                std::uint64_t pack_layers, std::uint64_t bound_layers);
std::expected<void, std::string> check_wav2vec2_ctc_block_stack(std::uint64_t pack_layers, std::uint64_t bound_layers);

// Encoder matrix 0, other matrix 1, not a matrix 5.
std::uint8_t classify_wav2vec2_tensor_role(std::string_view name);

}  // namespace vestral::models::wav2vec2_ctc
