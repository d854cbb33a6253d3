/*
 * Carries an executor failure as a kind plus the few details its text needs. Whoever reports a
 * failure fills the fields that belong to the kind, and the conversion for the registry goes
 * through to_string.
 */
#pragma once
// The one error of the FireRed LLM executor, its display texts, and its conversion for the registry.
#include <cstdint>
#include <string>
#include <string_view>

#include "registry/executor_interface.h"

namespace vestral::models::firered_llm {

inline constexpr std::string_view kFireRedLlmExecutorId = "firered-llm.ggml-executor.v0";
inline constexpr std::string_view kFireRedLlmStreamingExecutorId = "firered-llm-ggml-snapshot-streaming-executor-v1";
// Besides naming the adapter, this is the id an AdapterMismatch text states as required.
inline constexpr std::string_view kFireRedLlmAdapterId = "ggml-family-firered-llm-runtime-v1";
// In seconds; quoted as the limit in the AudioDuration text.
inline constexpr float kFireRedLlmMaxSeconds = 40.0f;

struct FireRedLlmExecutorError {
    enum class Kind : std::uint8_t {
        AdapterMismatch, RuntimeMetadata, TokenizerMaterialization, CmvnVectors, Frontend, AudioDuration, Encoder, Adapter, DecodePrompt,
        PromptEmbeddingSplice, DecoderStateCapacity, Decoder, RuntimeOwnership, UnifiedWeightBindingCoalescing, GreedyDecode
    };
    // Has no default value, so set it whenever an error is built.
    Kind kind;
    std::string message;  // AdapterMismatch: the adapter got
    std::string stage{};  // RuntimeOwnership
    float seconds = 0;    // AudioDuration
    std::string to_string() const;
};

registry::ExecutorBindingError map_firered_llm_executor_error(const FireRedLlmExecutorError& error, std::string_view executor_id,
                                                              std::string_view adapter_id);

}  // namespace vestral::models::firered_llm
