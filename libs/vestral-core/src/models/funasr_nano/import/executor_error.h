#pragma once
// The one error of the FunASR-Nano executor: one kind per stage of a request, each with its fixed
// display text around the failing component's own text.
#include <cstdint>
#include <string>
#include <string_view>

#include "registry/executor_binding_error.h"

namespace vestral::models::funasr_nano {

inline constexpr std::string_view kFunasrNanoAdapterId = "ggml-family-funasr-nano-runtime-v1";
inline constexpr float kFunasrNanoAudioCapSeconds = 40.0f;

struct FunasrNanoExecutorError {
    enum class Kind : std::uint8_t {
        RuntimeFamilyMismatch,  // text: the request's runtime family
        RuntimeMetadata,
        Tokenizer,
        AudioTooLong,  // duration
        Frontend,
        Encoder,
        Adapter,
        DecodePrompt,
        PromptEmbedding,
        DecoderStateCapacity,
        Decoder,
        RuntimeOwnership,  // role
        GreedyDecode,
    };
    Kind kind;
    std::string text;
    std::string role{};
    float duration = 0;
    std::string to_string() const;
};

registry::ExecutorBindingError funasr_nano_registry_error(const FunasrNanoExecutorError& error, std::string_view executor_id,
                                                          std::string_view runtime_family);

}  // namespace vestral::models::funasr_nano
