/*
 * Turns a typed failure of a Qwen3-ASR request into display text and into the registry's error.
 * The registry conversion looks for the busy serve batch first and calls to_string only for the
 * rest, so a caller can still tell a busy batch from a failed run.
 */
#include "models/qwen/execution_error.h"

#include <fmt/format.h>

#include "common/overloaded.h"

namespace vestral::models::qwen {

std::string Qwen3AsrExecutionError::to_string() const {
    using E = Qwen3AsrExecutionError;
    // The visitor has no catch-all case, so a new alternative in `kind` does not compile until it
    // gets its text here. The busy serve batch is the one case returned without a qwen3-asr
    // prefix.
    return std::visit(
        Overloaded{
            [](const E::RuntimeFamily& e) { return fmt::format("qwen3-asr ggml executor requires adapter '{}', got '{}'", e.expected, e.given); },
            [](const E::RuntimeContract& e) { return fmt::format("qwen3-asr runtime contract check failed: {}", e.message); },
            [](const E::MetadataRead& e) { return fmt::format("qwen3-asr runtime metadata read failed: {}", e.message); },
            [](const E::DecodePrompt& e) { return fmt::format("qwen3-asr decode prompt construction failed: {}", e.message); },
            [](const E::MelFrontend& e) { return fmt::format("qwen3-asr mel frontend failed: {}", e.message); },
            [](const E::AudioEncoder& e) { return fmt::format("qwen3-asr audio encoder failed: {}", e.message); },
            [](const E::TokenEmbeddingPrefill& e) { return fmt::format("qwen3-asr token embedding prefill failed: {}", e.message); },
            [](const E::PromptEmbeddingAssembly& e) { return fmt::format("qwen3-asr prompt embedding assembly failed: {}", e.message); },
            [](const E::GreedyDecodeLoop& e) { return fmt::format("qwen3-asr greedy decode loop failed: {}", e.message); },
            [](const E::DecodeTokenBudget& e) { return fmt::format("qwen3-asr decode token budget is unavailable: {}", e.message); },
            [](const E::DecoderStateCapacity& e) { return fmt::format("qwen3-asr decoder-state capacity contract failed: {}", e.error.to_string()); },
            [](const E::LogitsHead& e) { return fmt::format("qwen3-asr llm logits head failed: {}", e.message); },
            [](const E::DecodeStep& e) { return fmt::format("qwen3-asr llm transformer decode step failed: {}", e.message); },
            [](const E::RuntimeOwnership& e) { return fmt::format("qwen3-asr {} runtime ownership failed: {}", e.role, e.message); },
            [](const E::AudioShape& e) {
                return fmt::format("qwen3-asr ggml executor currently supports only {}Hz mono input, got sample_rate={} channels={}", e.expected_rate,
                                   e.sample_rate, e.channels);
            },
            [](const E::ServeBatchPassthrough& e) { return e.message; },
        },
        kind);
}

// `error` is taken by value so that the busy message can be moved out.
registry::ExecutorBindingError qwen3_asr_registry_error(Qwen3AsrExecutionError error, std::string_view executor_id, std::string_view adapter_id) {
    using B = registry::ExecutorBindingError;
    // This case must come before the general one, which would flatten the queue-full flag into
    // plain text.
    if (auto* busy = std::get_if<Qwen3AsrExecutionError::ServeBatchPassthrough>(&error.kind)) {
        return B{B::ServeBatchUnavailable{std::move(busy->message), busy->queue_full}};
    }
    // request_refused travels beside the text, so the registry can tell a bad request from a
    // failing engine without parsing the message.
    return B{B::ExecutorFailed{executor_id, adapter_id, error.to_string(), error.request_refused}};
}

}  // namespace vestral::models::qwen
