#pragma once
// How a Qwen3-ASR request, its owners' builds and its decoder-state capacity check fail. Each
// failure keeps the failing component's own text and is shown once, when displayed; at the
// registry a serve batch's busy answer keeps its text and queue-full flag, every other failure
// becomes the executor's failure with its display text.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "models/qwen_decoder/planned_capacity.h"
#include "registry/decoder_state.h"
#include "registry/executor_binding_error.h"

namespace vestral::models::qwen {

using qwen_decoder::CausalDecoderStateError;

struct Qwen3AsrExecutionError {
    struct RuntimeFamily {
        std::string_view expected;
        std::string given;
    };
    struct RuntimeContract { std::string message; };
    struct MetadataRead { std::string message; };
    struct DecodePrompt { std::string message; };
    struct MelFrontend { std::string message; };
    struct AudioEncoder { std::string message; };
    struct TokenEmbeddingPrefill { std::string message; };
    struct PromptEmbeddingAssembly { std::string message; };
    struct GreedyDecodeLoop { std::string message; };
    struct DecodeTokenBudget { std::string message; };
    struct DecoderStateCapacity { CausalDecoderStateError error; };
    struct LogitsHead { std::string message; };
    struct DecodeStep { std::string message; };
    // Roles: "audio-encoder", "unified-audio-encoder", "decoder", "unified-runtime".
    struct RuntimeOwnership {
        std::string_view role;
        std::string message;
    };
    struct AudioShape {
        std::uint32_t expected_rate = 0, sample_rate = 0;
        std::uint16_t channels = 0;
    };
    struct ServeBatchPassthrough {
        std::string message;
        bool queue_full = false;
    };
    std::variant<RuntimeFamily, RuntimeContract, MetadataRead, DecodePrompt, MelFrontend, AudioEncoder, TokenEmbeddingPrefill,
                 PromptEmbeddingAssembly, GreedyDecodeLoop, DecodeTokenBudget, DecoderStateCapacity, LogitsHead, DecodeStep, RuntimeOwnership,
                 AudioShape, ServeBatchPassthrough>
        kind;
    bool request_refused = false;  // the request's hot words or their weight, not the engine, are at fault
    std::string to_string() const;
};

// The registry's form: a serve batch's busy answer as the serve-batch failure (retryable when its
// queue was full), any other as the executor's failure under `executor_id` and `adapter_id`.
registry::ExecutorBindingError qwen3_asr_registry_error(Qwen3AsrExecutionError error, std::string_view executor_id, std::string_view adapter_id);

}  // namespace vestral::models::qwen
