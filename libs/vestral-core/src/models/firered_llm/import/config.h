#pragma once
// The three geometries a FireRed LLM pack declares (the conformer encoder's firered.encoder.*
// keys, the adapter's and the Qwen2 decoder's firered_llm.* keys), each read in full, then every
// value checked for zero, then against its ceiling, then across values; every failure names its key.
#include <cstdint>
#include <expected>

#include "models/firered_aed/import/config.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::firered_llm {

// The most tokens a pack may declare; the import pads its token table up to the same bound.
inline constexpr std::uint64_t kFireRedLlmMaxVocabulary = 1'000'000;

struct FireRedLlmAdapterConfig {
    std::uint64_t downsample_rate = 0, llm_dim = 0;
};

struct FireRedLlmDecoderConfig {
    std::uint64_t n_layers = 0, d_model = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, ffn_dim = 0, vocab_size = 0, max_positions = 0;
    std::uint32_t chatml_im_start_token_id = 0, chatml_im_end_token_id = 0, endoftext_token_id = 0, speech_token_id = 0;
};

// Only the encoder half of the FireRed record is read; the decoder sizes stay 1 and the ids 0.
std::expected<firered_aed::FireRedConfig, ggml_runtime::MetadataEntryError> read_firered_llm_encoder_config(const ggml_runtime::GgufMetadata& metadata);
std::expected<FireRedLlmAdapterConfig, ggml_runtime::MetadataEntryError> read_firered_llm_adapter_config(const ggml_runtime::GgufMetadata& metadata);
std::expected<FireRedLlmDecoderConfig, ggml_runtime::MetadataEntryError> read_firered_llm_decoder_config(const ggml_runtime::GgufMetadata& metadata);

}  // namespace vestral::models::firered_llm
