/*
 * Turns an executor failure into its display text and into the registry's error. A busy serve
 * batch takes a path of its own, while the other kinds become one ExecutorFailed that carries the
 * text.
 */
#include "models/moonshine/executor_error.h"

#include <fmt/format.h>

namespace vestral::models::moonshine {

std::string MoonshineExecutorError::to_string() const {
    using K = Kind;
    switch (kind) {
        case K::AdapterMismatch: return fmt::format("moonshine ggml executor requires adapter '{}', got '{}'", kMoonshineAdapterId, message);
        case K::AdapterRejected: return fmt::format("moonshine adapter pack rejected (fail-closed): {}", message);
        case K::RuntimePreparation: return fmt::format("moonshine ggml executor runtime preparation failed: {}", message);
        case K::Frontend: return fmt::format("moonshine ggml executor frontend failed: {}", message);
        case K::Encoder: return fmt::format("moonshine ggml executor encoder failed: {}", message);
        case K::Decoder: return fmt::format("moonshine ggml executor decoder failed: {}", message);
        case K::RuntimeOwnership: return fmt::format("moonshine ggml executor {} runtime ownership failed: {}", label, message);
        // Passed on without a prefix, unlike the other kinds.
        case K::ServeBatchBusy: return message;
    }
    // Reached only if `kind` holds a value outside the enum.
    return {};
}

registry::ExecutorBindingError map_moonshine_executor_error(const MoonshineExecutorError& error, std::string_view adapter_id) {
    // Kept apart so that the caller can tell a busy batch from a failed run and, by `queue_full`,
    // whether to retry at once.
    if (error.kind == MoonshineExecutorError::Kind::ServeBatchBusy) return {registry::ExecutorBindingError::ServeBatchUnavailable{error.message, error.queue_full}};
    return {registry::ExecutorBindingError::ExecutorFailed{kMoonshineExecutorId, adapter_id, error.to_string(), error.request_refused}};
}

}  // namespace vestral::models::moonshine
