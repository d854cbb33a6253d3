#pragma once
// What a FunASR-Nano pack must hold: the 23 funasr.* keys read into the encoder, adaptor and
// language-model records (read, positive, ceiling, cross checks), and every tensor the encoder,
// adaptor and shared Qwen3 decoder bind, each with its shape rule.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/qwen_decoder/decoder_contract.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::models::funasr_nano {

inline constexpr std::string_view kFunasrNanoArchitecture = "funasr-nano-sanm-adapter-qwen3";
// The adaptor's MLP widens the encoder width by this; its blocks' FFN narrows llm_dim by it.
inline constexpr std::uint64_t kAdaptorMlpExpansion = 4;
inline constexpr std::uint64_t kAdaptorFfnReduction = 4;
inline constexpr std::uint64_t kFunasrNanoObligationCeiling = 1'000'000;

struct FunasrNanoEncoderMetadata {
    std::uint64_t n_layers = 0, tp_blocks = 0, d_model = 0, n_heads = 0, head_dim = 0, ffn_dim = 0, fsmn_kernel = 0, feature_dim = 0;
};

struct FunasrNanoAdaptorMetadata {
    std::uint64_t n_layers = 0, n_heads = 0, encoder_dim = 0, llm_dim = 0;
};

struct FunasrNanoLlmMetadata {
    std::uint64_t n_layers = 0, d_model = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, ffn_dim = 0, vocab_size = 0, max_positions = 0;
    std::uint32_t chatml_im_start_token_id = 0, chatml_im_end_token_id = 0, endoftext_token_id = 0;
    qwen_decoder::QwenDecoderContractGeometry decoder_geometry() const {
        return {n_layers, d_model, n_heads, n_kv_heads, head_dim, ffn_dim, vocab_size};
    }
};

using MetadataError = ggml_runtime::MetadataEntryError;

std::expected<FunasrNanoEncoderMetadata, MetadataError> read_funasr_nano_encoder_metadata(const ggml_runtime::GgufMetadata& metadata);
std::expected<FunasrNanoAdaptorMetadata, MetadataError> read_funasr_nano_adaptor_metadata(const ggml_runtime::GgufMetadata& metadata);
std::expected<FunasrNanoLlmMetadata, MetadataError> read_funasr_nano_llm_metadata(const ggml_runtime::GgufMetadata& metadata);

using TensorObligation = qwen_decoder::TensorObligation;

// Thirteen per SAN-M block of enc.blk (block 0 is feature_dim wide) and tp.blk, then the four tail norms.
std::vector<TensorObligation> funasr_nano_encoder_obligations(const FunasrNanoEncoderMetadata& encoder);
// linear1 [E, 4E], linear2 [4E, L], then sixteen per block with the FFN L -> L/4.
std::vector<TensorObligation> funasr_nano_adaptor_obligations(const FunasrNanoAdaptorMetadata& adaptor);
// The names of the encoder obligations, which the encoder build binds against.
std::set<std::string, std::less<>> collect_funasr_encoder_tail_obligations(const FunasrNanoEncoderMetadata& encoder);
std::set<std::string, std::less<>> collect_funasr_adaptor_obligations(const FunasrNanoAdaptorMetadata& adaptor);

std::optional<std::string> validate_funasr_nano_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                              const ggml_runtime::GgufTensorIndex& index);
std::optional<std::string> validate_funasr_nano_runtime_contract(const ggml_runtime::RuntimeSource& pack);

// Encoder, tail and adaptor matrices 0, decoder matrices 1, anything else 5.
std::uint8_t classify_funasr_nano_tensor_role(std::string_view name);

}  // namespace vestral::models::funasr_nano
