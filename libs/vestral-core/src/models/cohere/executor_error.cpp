/*
 * Renders an executor failure as text and converts it into the registry's error. The conversion
 * embeds that text in ExecutorFailed, except for an unavailable serve batch, which keeps its bare
 * message and its retry flag.
 */
#include "models/cohere/executor_error.h"

#include <fmt/format.h>

namespace vestral::models::cohere {

std::string fmt_cohere_executor_error(const CohereExecutorError& e) {
    using K = CohereExecutorError::Kind;
    switch (e.kind) {
        case K::AdapterMismatch: return fmt::format("cohere-transcribe ggml executor requires adapter '{}', got '{}'", kCohereAdapterId, e.message);
        case K::RuntimePreparation: return fmt::format("cohere-transcribe ggml executor runtime preparation failed: {}", e.message);
        case K::Frontend: return fmt::format("cohere-transcribe ggml executor frontend failed: {}", e.message);
        case K::Encoder: return fmt::format("cohere-transcribe ggml executor encoder failed: {}", e.message);
        case K::Decoder: return fmt::format("cohere-transcribe ggml executor decoder failed: {}", e.message);
        case K::RuntimeOwnership: return fmt::format("cohere-transcribe {} runtime ownership failed: {}", e.lane, e.message);
        case K::ServeBatchUnavailable: return e.message;
    }
    // Reached when `kind` holds no listed enumerator; the switch has no default, so the function
    // still returns a string.
    return {};
}

registry::ExecutorBindingError map_cohere_executor_error(const CohereExecutorError& error, std::string_view adapter_id) {
    using B = registry::ExecutorBindingError;
    // Tested first because `retryable` has no place among the values given to ExecutorFailed and
    // would be lost there.
    if (error.kind == CohereExecutorError::Kind::ServeBatchUnavailable) return {B::ServeBatchUnavailable{error.message, error.retryable}};
    return {B::ExecutorFailed{kCohereExecutorId, adapter_id, fmt_cohere_executor_error(error), error.request_refused}};
}

}  // namespace vestral::models::cohere
