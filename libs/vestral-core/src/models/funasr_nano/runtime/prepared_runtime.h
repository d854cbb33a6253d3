#pragma once
// Everything a FunASR-Nano owner keeps on its actor: the pack's three metadata records and its
// tokenizer, the SAN-M encoder and adaptor runtimes, the shared Qwen3 decoder runtime and the
// token embedding left in the pack's mapping.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "decoding/mapped_token_embedding.h"
#include "models/funasr_nano/encoder/adapter_graph.h"
#include "models/funasr_nano/encoder/encoder_runtime.h"
#include "models/funasr_nano/import/runtime_contract.h"
#include "models/funasr_nano/tokenizer/pack_tokenizer.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "packs/runtime_source.h"

namespace vestral::models::funasr_nano {

struct FunasrNanoRuntime {
    FunasrNanoEncoderMetadata encoder_metadata;
    FunasrNanoAdaptorMetadata adaptor_metadata;
    FunasrNanoLlmMetadata llm_metadata;
    FunasrNanoPackTokenizer tokenizer;
    std::unique_ptr<FunasrNanoEncoderRuntime> encoder;
    std::unique_ptr<FunasrNanoAdapterRuntime> adapter;
    std::optional<qwen_decoder::QwenDecoderRuntime> decoder;
    decoding::MappedTokenEmbedding embedding;
};

// Metadata (the contract's readers), tokenizer, encoder, adaptor, decoder, in that order; the
// failure is the family's request text.
std::expected<FunasrNanoRuntime, std::string> build_funasr_nano_runtime(const ggml_runtime::RuntimeSource& source, bool accelerated);

// Host bytes a runtime keeps besides the pack's mapped weights: its tokenizer and the decoder's
// host logits head and layer table.
std::expected<std::uint64_t, std::string> quote_funasr_nano_runtime(const ggml_runtime::RuntimeSource& source);

}  // namespace vestral::models::funasr_nano
