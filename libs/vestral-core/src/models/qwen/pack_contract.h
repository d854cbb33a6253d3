#pragma once
// Whether a pack is a Qwen3-ASR pack: its metadata gives the family's configuration (twenty
// required keys, positivity and head divisibility), and its tensor index holds every tensor the
// audio encoder and the language-model decoder bind, with the shapes the configuration implies.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

#include "models/qwen_decoder/decoder_contract.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::qwen {

struct Qwen3AsrModelConfig {
    std::uint64_t n_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::uint64_t audio_n_layers = 0, audio_d_model = 0, audio_n_heads = 0;
    std::uint64_t llm_n_layers = 0, llm_d_model = 0, llm_n_heads = 0, llm_n_kv_heads = 0, llm_head_dim = 0, llm_vocab_size = 0,
                  llm_max_positions = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t audio_start_token_id = 0, audio_end_token_id = 0, audio_pad_token_id = 0, eos_token_id = 0, pad_token_id = 0;
};

struct Qwen3AsrContractError {
    struct MissingMetadataKey { std::string key; };
    struct InvalidMetadata { std::string key, message; };
    struct ArchitectureMismatch { std::string expected, found; };
    struct MissingTensor { std::string tensor; };
    struct InvalidTensorShape { std::string tensor, shape, message; };
    std::variant<MissingMetadataKey, InvalidMetadata, ArchitectureMismatch, MissingTensor, InvalidTensorShape> kind;
    std::string to_string() const;
};

// The general.architecture a Qwen3-ASR pack's metadata names.
inline constexpr std::string_view kQwen3AsrGgufArchitecture = "qwen3-asr";
std::expected<Qwen3AsrModelConfig, Qwen3AsrContractError> qwen3_asr_metadata_contract(const ggml_runtime::GgufMetadata& metadata);

// The language model alone: its FFN width from the pack, then the decoder contract; without an
// `output_weight` the vocabulary head is not part of it (the embedding stands in).
std::expected<qwen_decoder::QwenDecoderContract, Qwen3AsrContractError> qwen3_asr_decoder_tensor_contract(
    const ggml_runtime::GgufTensorIndex& index, const Qwen3AsrModelConfig& config,
    std::optional<std::string_view> output_weight = "output.weight");
// Every tensor: the mel tables, the convolution stem and head, the decoder, then the audio layers.
std::expected<qwen_decoder::QwenDecoderContract, Qwen3AsrContractError> qwen3_asr_tensor_contract(
    const ggml_runtime::GgufTensorIndex& index, const Qwen3AsrModelConfig& config,
    std::optional<std::string_view> output_weight = "output.weight");

// "blk.{i}." names with the QK-norm weights and no biases.
qwen_decoder::QwenLayerNameSet qwen3_asr_layer_name_set(std::uint64_t layer);
// The sixteen "audio.blk.{i}." names of one audio encoder layer.
std::vector<std::string> qwen_audio_layer_tensor_names(std::uint64_t layer);

}  // namespace vestral::models::qwen
