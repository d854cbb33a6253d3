/*
 * Turns a failed request stage into one line of text and wraps that line for the executor
 * registry, which receives the text but not the kind.
 */
#include "models/funasr_nano/import/executor_error.h"

#include <fmt/format.h>

namespace vestral::models::funasr_nano {

std::string FunasrNanoExecutorError::to_string() const {
    using K = Kind;
    // Only the members a kind uses reach its line: AudioTooLong reads duration and ignores text,
    // so 52.5 prints as "52.5s exceeds the upstream 40.0s hard cap", and RuntimeOwnership is the
    // one kind that reads role.
    switch (kind) {
        case K::RuntimeFamilyMismatch: return fmt::format("funasr-nano executor requires adapter '{}', got '{}'", kFunasrNanoAdapterId, text);
        case K::RuntimeMetadata: return fmt::format("funasr-nano runtime metadata contract failed: {}", text);
        case K::Tokenizer: return fmt::format("funasr-nano tokenizer materialization failed: {}", text);
        case K::AudioTooLong:
            return fmt::format("funasr-nano audio duration {:.1f}s exceeds the upstream {:.1f}s hard cap", duration, kFunasrNanoAudioCapSeconds);
        case K::Frontend: return fmt::format("funasr-nano frontend failed: {}", text);
        case K::Encoder: return fmt::format("funasr-nano encoder failed: {}", text);
        case K::Adapter: return fmt::format("funasr-nano adapter failed: {}", text);
        case K::DecodePrompt: return fmt::format("funasr-nano decode prompt failed: {}", text);
        case K::PromptEmbedding: return fmt::format("funasr-nano prompt embedding splice failed: {}", text);
        case K::DecoderStateCapacity: return fmt::format("funasr-nano decoder-state capacity contract failed: {}", text);
        case K::Decoder: return fmt::format("funasr-nano decoder failed: {}", text);
        case K::RuntimeOwnership: return fmt::format("funasr-nano {} runtime ownership failed: {}", role, text);
        case K::GreedyDecode: return fmt::format("funasr-nano greedy decode failed: {}", text);
    }
    // Reached only when kind holds a value outside the enumerators. Leaving out a default case
    // lets the compiler warn when a new kind has no text.
    return {};
}

registry::ExecutorBindingError funasr_nano_registry_error(const FunasrNanoExecutorError& error, std::string_view executor_id,
                                                          std::string_view runtime_family) {
    return {registry::ExecutorBindingError::ExecutorFailed{executor_id, runtime_family, error.to_string()}};
}

}  // namespace vestral::models::funasr_nano
