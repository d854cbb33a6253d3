/*
 * Renders executor failures as text and wraps that text for the registry. The kind selects the
 * sentence, and the other fields supply its details.
 */
#include "models/firered_llm/import/executor_error.h"

#include <fmt/format.h>

namespace vestral::models::firered_llm {

std::string FireRedLlmExecutorError::to_string() const {
    using K = Kind;
    // There is no default case, so compilers that warn about unhandled enumerators point out a
    // kind added without a text. Such a kind would otherwise get the greedy-decode sentence below.
    switch (kind) {
        case K::AdapterMismatch: return fmt::format("firered-llm executor requires adapter '{}', got '{}'", kFireRedLlmAdapterId, message);
        case K::RuntimeMetadata: return fmt::format("firered-llm runtime metadata contract failed: {}", message);
        case K::TokenizerMaterialization: return fmt::format("firered-llm tokenizer materialization failed: {}", message);
        case K::CmvnVectors: return fmt::format("firered-llm cmvn vectors failed: {}", message);
        case K::Frontend: return fmt::format("firered-llm frontend failed: {}", message);
        case K::AudioDuration:
            // The measured length keeps one decimal and the limit none: 41.26 seconds reads "41.3s
            // exceeds the upstream 40s hard cap".
            return fmt::format("firered-llm audio duration {:.1f}s exceeds the upstream {:.0f}s hard cap", seconds, kFireRedLlmMaxSeconds);
        case K::Encoder: return fmt::format("firered-llm encoder failed: {}", message);
        case K::Adapter: return fmt::format("firered-llm adapter failed: {}", message);
        case K::DecodePrompt: return fmt::format("firered-llm decode prompt failed: {}", message);
        case K::PromptEmbeddingSplice: return fmt::format("firered-llm prompt embedding splice failed: {}", message);
        case K::DecoderStateCapacity: return fmt::format("firered-llm decoder-state capacity contract failed: {}", message);
        case K::Decoder: return fmt::format("firered-llm decoder failed: {}", message);
        case K::RuntimeOwnership: return fmt::format("firered-llm {} runtime ownership failed: {}", stage, message);
        case K::UnifiedWeightBindingCoalescing: return fmt::format("firered-llm unified weight-binding coalescing failed: {}", message);
        // Leaves the switch for the shared return after it, which gives the function a result on
        // every path.
        case K::GreedyDecode: break;
    }
    return fmt::format("firered-llm greedy decode failed: {}", message);
}

registry::ExecutorBindingError map_firered_llm_executor_error(const FireRedLlmExecutorError& error, std::string_view executor_id,
                                                              std::string_view adapter_id) {
    // Only the rendered text goes on to the registry. Code that must tell kinds apart has to do so
    // before this conversion.
    return {registry::ExecutorBindingError::ExecutorFailed{executor_id, adapter_id, error.to_string()}};
}

}  // namespace vestral::models::firered_llm
