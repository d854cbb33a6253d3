#pragma once
// A MOSS transcribe-diarize pack's moss_td.* metadata (Whisper-style encoder, frame-merging
// adaptor, Qwen3 decoder with a tied head), its tensor names and the contract the registry runs
// before a pack is used.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/qwen_decoder/decoder_contract.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::models::moss_td {

inline constexpr std::string_view kMossTdArchitecture = "moss-transcribe-diarize-whisper-qwen3";
// The encoder's conv stride halves a 30 s window of 3000 mel frames into this many positions.
inline constexpr std::uint64_t kMossTdEncoderPositions = 1500;

struct MossTdEncoderMetadata {
    std::uint64_t n_layers = 0, d_model = 0, n_heads = 0, ffn_dim = 0, n_mels = 0, max_source_positions = 0;
};
struct MossTdAdaptorMetadata {
    std::uint64_t merge_size = 0, input_dim = 0;
};
struct MossTdLlmMetadata {
    std::uint64_t n_layers = 0, d_model = 0, ffn_dim = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, vocab_size = 0, max_positions = 0;
    std::uint32_t audio_start_token_id = 0, audio_end_token_id = 0, audio_pad_token_id = 0;
    // Written by the importer; absent in older packs, which get the Qwen3 defaults.
    float rope_theta = 1000000.0f, rms_norm_eps = 1e-6f;
};

std::expected<MossTdEncoderMetadata, ggml_runtime::MetadataEntryError> read_moss_td_encoder_metadata(const ggml_runtime::GgufMetadata& metadata);
std::expected<MossTdAdaptorMetadata, ggml_runtime::MetadataEntryError> read_moss_td_adaptor_metadata(const ggml_runtime::GgufMetadata& metadata);
std::expected<MossTdLlmMetadata, ggml_runtime::MetadataEntryError> read_moss_td_llm_metadata(const ggml_runtime::GgufMetadata& metadata);

struct MossTdContractError {
    struct MissingMetadata { std::string key; };
    struct InvalidMetadata { std::string key, message; };
    struct ArchitectureMismatch { std::string expected, got; };
    struct MissingTensor { std::string tensor; };
    struct InvalidTensorShape { std::string tensor, shape, expectation; };
    struct DecoderGeometryRejected { std::string message; };
    struct TooManyObligations { std::uint64_t count, ceiling; };
    std::variant<MissingMetadata, InvalidMetadata, ArchitectureMismatch, MissingTensor, InvalidTensorShape, DecoderGeometryRejected, TooManyObligations>
        kind;
    std::string to_string() const;
};

// The checked metadata of all three parts.
struct MossTdPackMetadata {
    MossTdEncoderMetadata encoder;
    MossTdAdaptorMetadata adaptor;
    MossTdLlmMetadata llm;
};
std::expected<MossTdPackMetadata, MossTdContractError> read_moss_td_pack_metadata(const ggml_runtime::GgufMetadata& metadata);

// "moss.enc.blk.{i}.{suffix}": fifteen names, the key projection without a bias.
std::vector<std::string> moss_td_encoder_layer_tensor_names(std::uint64_t layer);
qwen_decoder::QwenLayerNameSet moss_td_decoder_layer_names(std::uint64_t layer);
inline constexpr qwen_decoder::QwenTailNames kMossTdDecoderTail{"moss.llm.out_norm.weight", "moss.llm.tok_embd.weight", std::nullopt};

std::expected<qwen_decoder::QwenDecoderContract, MossTdContractError> build_moss_td_decoder_contract(const MossTdLlmMetadata& llm);
std::expected<void, MossTdContractError> check_moss_td_tensor_contract(const ggml_runtime::GgufTensorIndex& index, const MossTdPackMetadata& metadata);

std::optional<std::string> check_moss_td_pack_contract(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index);
std::optional<std::string> validate_moss_td_runtime_contract(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::moss_td
