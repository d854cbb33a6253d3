#pragma once
// The pack loader the families that run their language model on the shared decoder instantiate:
// each names its flavour, layer and tail tensor names and the texts of its own decoder error.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "models/qwen_decoder/decoder_runtime.h"
#include "packs/runtime_source.h"

namespace vestral::models::qwen_decoder {

// "blk.{i}." names: with the per-head q/k norm weights, or with the q/k/v biases.
QwenLayerNameSet gguf_block_layer_names_qk_norm(std::uint64_t layer);
QwenLayerNameSet gguf_block_layer_names_qkv_bias(std::uint64_t layer);

struct QwenDecoderFamilyBinding {
    QwenDecoderFamily family;
    QwenLayerNamesFn layer_names;
    QwenTailNames tail_names;
    std::string_view contract_failure;  // put before the contract's message
    std::string_view error_prefix;      // the family's decoder error texts begin with it
};

extern const QwenDecoderFamilyBinding kFunAsrNanoDecoderBinding;
extern const QwenDecoderFamilyBinding kMimoAsrDecoderBinding;
extern const QwenDecoderFamilyBinding kFireRedLlmDecoderBinding;

// A family's decoder error; the loader gives the tensor-read, graph and logits-head kinds.
struct QwenFamilyDecoderError {
    enum class Kind : std::uint8_t { TensorRead, Graph, TokenEmbeddingGather, PromptEmbedding, LogitsHead, KvCacheWrite, NoFinalHidden };
    Kind kind;
    std::string message;
    std::string_view prefix;
    std::string to_string() const;
};

// The prepared-runtime form of a family's decoder error, which has no tensor-read failure.
struct QwenPreparedDecoderError {
    enum class Kind : std::uint8_t { Graph, TokenEmbeddingGather, PromptEmbedding, LogitsHead, KvCacheWrite, NoFinalHidden };
    Kind kind;
    std::string message;
    std::string_view prefix;
    std::string to_string() const;
};

inline constexpr std::string_view kMossDecoderErrorPrefix = "moss-transcribe-diarize decoder";

// The MOSS decoder from its prepared runtime's plans and head.
std::expected<QwenDecoderRuntime, QwenPreparedDecoderError> load_moss_decoder_runtime_prepared(
    const ggml_runtime::GgufTensorReader& reader, const QwenDecoderContract& contract,
    std::shared_ptr<const std::vector<QwenLayerPlan>> plans, std::shared_ptr<const QwenLogitsHead> head,
    const QwenDecoderRuntimeOptions& options, BackendClass selection);

// A family's decoder from its prepared runtime's contract and plans, sharing its host head when
// one is given; failures are the loader's graph and logits-head kinds.
std::expected<QwenDecoderRuntime, QwenFamilyDecoderError> load_qwen_llm_decoder_runtime_prepared(
    const ggml_runtime::RuntimeSource& source, const QwenDecoderContract& contract, std::shared_ptr<const std::vector<QwenLayerPlan>> plans,
    std::shared_ptr<const QwenLogitsHead> head, const QwenDecoderFamilyBinding& binding, const QwenDecoderRuntimeOptions& options);

std::expected<QwenDecoderRuntime, QwenFamilyDecoderError> load_qwen_llm_decoder_runtime(
    const ggml_runtime::RuntimeSource& source, const QwenDecoderContractGeometry& geometry, const QwenDecoderFamilyBinding& binding,
    const QwenDecoderRuntimeOptions& options);

}  // namespace vestral::models::qwen_decoder
