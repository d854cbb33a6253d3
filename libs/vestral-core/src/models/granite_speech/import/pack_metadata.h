#pragma once
// The granite_speech.* keys of a pack read into the encoder, projector and decoder records (read
// in record order, then positivity, then the relations), with the fixed epsilons the keys do not
// carry, and the error of these readers and of the pack contract.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "packs/gguf_metadata.h"

namespace vestral::models::granite_speech {

// The decode stop token; the vocabulary needs a slot for it.
inline constexpr std::uint64_t kGraniteStopTokenId = 100257;
// The placeholder id the runtime splices audio rows at.
inline constexpr std::uint32_t kGraniteAudioTokenId = 100352;

struct GraniteSpeechEncoderMetadata {
    std::uint64_t input_dim = 0, hidden_dim = 0, num_layers = 0, num_heads = 0, dim_head = 0, feedforward_mult = 0, conv_kernel_size = 0,
                  conv_expansion_factor = 0, context_size = 0, max_pos_emb = 0, output_dim = 0;
    float layer_norm_eps = 1e-5f, batch_norm_eps = 1e-5f;
};

struct GraniteSpeechProjectorMetadata {
    std::uint64_t encoder_hidden_size = 0, output_hidden_size = 0, window_size = 0, downsample_rate = 0, num_hidden_layers = 0,
                  num_attention_heads = 0, intermediate_size = 0;
    float layer_norm_eps = 1e-12f;
};

struct GraniteSpeechDecoderMetadata {
    std::uint64_t hidden_size = 0, num_hidden_layers = 0, num_attention_heads = 0, num_key_value_heads = 0, head_dim = 0, intermediate_size = 0,
                  vocab_size = 0;
    float rms_norm_eps = 0, rope_theta = 0, attention_multiplier = 0, embedding_multiplier = 0, residual_multiplier = 0, logits_scaling = 0;
};

struct GraniteSpeechPackError {
    struct MissingMetadataKey { std::string key; };
    struct InvalidMetadata { std::string key, message; };
    struct ArchitectureMismatch { std::string declared, expected; };
    struct MissingTensor { std::string tensor; };
    struct TensorShape { std::string tensor, shape, expectation; };
    std::variant<MissingMetadataKey, InvalidMetadata, ArchitectureMismatch, MissingTensor, TensorShape> v;
};

std::string fmt_granite_pack_error(const GraniteSpeechPackError& error);
GraniteSpeechPackError granite_pack_error(const ggml_runtime::MetadataEntryError& error);
GraniteSpeechPackError granite_invalid(std::string key, std::string message);

std::expected<std::uint64_t, GraniteSpeechPackError> require_granite_u64(const ggml_runtime::GgufMetadata& metadata, std::string_view key);
std::expected<GraniteSpeechEncoderMetadata, GraniteSpeechPackError> read_granite_encoder_metadata(const ggml_runtime::GgufMetadata& metadata);
std::expected<GraniteSpeechProjectorMetadata, GraniteSpeechPackError> read_granite_speech_metadata(const ggml_runtime::GgufMetadata& metadata);
std::expected<GraniteSpeechDecoderMetadata, GraniteSpeechPackError> read_granite_decoder_metadata(const ggml_runtime::GgufMetadata& metadata);
// granite_speech.audio_token_index narrowed to 32 bits.
std::expected<std::uint32_t, GraniteSpeechPackError> read_granite_audio_token_index(const ggml_runtime::GgufMetadata& metadata);

}  // namespace vestral::models::granite_speech
