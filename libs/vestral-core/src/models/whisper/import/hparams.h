#pragma once
// A Whisper pack's hyperparameters (its whisper.* metadata), the decoder's configuration and
// input shape with the checks that run before any decoder weight is bound, and the plan every
// decoder graph checks before it is built.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "models/whisper/import/errors.h"
#include "models/whisper/import/ggml_tensor_binding.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::models::whisper {

struct WhisperGgufMetadata {
    std::uint64_t encoder_block_count = 0;
    std::uint64_t decoder_block_count = 0;
    std::uint64_t encoder_embedding_length = 0;
    std::uint64_t encoder_head_count = 0;
    std::uint64_t encoder_context_length = 0;
    std::uint64_t decoder_head_count = 0;
    std::uint64_t decoder_context_length = 0;
    std::uint64_t decoder_embedding_length = 0;
    std::uint64_t vocab_size = 0;
    std::uint64_t mels_count = 0;
    std::uint32_t sot_token_id = 50258;
    std::uint32_t eot_token_id = 50257;
};

// English-only vocabularies end at 51,864 tokens; larger ones carry language and task tokens.
inline constexpr bool whisper_vocab_is_multilingual(std::uint64_t vocab_size) { return vocab_size > 51'864; }

std::expected<WhisperGgufMetadata, ggml_runtime::MetadataEntryError> read_whisper_gguf_metadata(const ggml_runtime::GgufMetadata& metadata);
WhisperGgufDims whisper_gguf_dims(const WhisperGgufMetadata& metadata);

struct WhisperDecoderConfig {
    std::uint64_t decoder_layers = 0;
    std::uint64_t decoder_hidden_size = 0;
    std::uint64_t decoder_attention_heads = 0;
    std::uint64_t vocab_size = 0;
    std::uint64_t max_target_positions = 0;
};

struct WhisperDecoderInputShape {
    std::uint64_t token_count = 0;     // token positions the run plans for
    std::uint64_t encoder_frames = 0;  // rows of the encoder output
    std::uint64_t hidden_size = 0;     // width of the encoder output rows
};

// The checks that open a decoder runtime build. `pack_layer_count` is the number of decoder
// layers the pack's tensors hold; `seam_resolved_tensors` how many tensors the materialization
// seam named `seam_name` resolved.
std::expected<void, WhisperDecoderBindingError> check_whisper_decoder_config(const WhisperDecoderConfig& config,
                                                                            const WhisperDecoderInputShape& shape,
                                                                            std::uint64_t pack_layer_count, std::string_view seam_name,
                                                                            std::uint64_t seam_resolved_tensors);

struct WhisperDecoderPlan {
    std::uint64_t attention_heads = 0;
    float layer_norm_epsilon = 1e-5f;
    bool self_flash_attention = true;
    bool cross_flash_attention = true;
    bool collect_cross_attention = false;
};

// `weights_attention_heads` is the bound decoder weights' head count.
std::expected<void, WhisperDecoderGraphError> check_whisper_decoder_plan(std::uint64_t weights_attention_heads, const WhisperDecoderPlan& plan);

}  // namespace vestral::models::whisper
