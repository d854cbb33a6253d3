#pragma once
// The tensors a MiMo-ASR pack must hold, in check order: the shared Qwen2-style backbone, the
// input-local layers, the fixed and per-codebook tensors, the audio-tokenizer layers.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "models/mimo_asr/import/pack_metadata.h"
#include "models/qwen_decoder/decoder_contract.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::mimo_asr {

struct MimoPackError {
    enum class Kind : std::uint8_t { MissingTensor, InvalidShape, GeometryRejected, TooManyObligations };
    Kind kind;
    std::string text;  // the tensor name, the shared contract's text or the count
    std::string shape, expected;  // InvalidShape
    std::string to_string() const;
};

inline constexpr std::uint64_t kMimoObligationCeiling = 1'000'000;

qwen_decoder::QwenDecoderContractGeometry mimo_backbone_geometry(const MimoLlmConfig& llm);

// "{prefix}.{index}.{suffix}"
std::string mimo_stack_tensor_name(std::string_view prefix, std::uint64_t index, std::string_view suffix);

std::expected<void, MimoPackError> check_mimo_tensor_contract(const ggml_runtime::GgufTensorIndex& index, const MimoLlmConfig& llm,
                                                              const MimoInputLocalConfig& local, const MimoAudioTokenizerConfig& tokenizer,
                                                              const MimoMelConfig& mel);

}  // namespace vestral::models::mimo_asr
