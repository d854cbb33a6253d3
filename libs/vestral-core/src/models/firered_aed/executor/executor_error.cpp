/*
 * Renders each kind of executor failure as one line of text and wraps that text for the registry.
 */
#include "models/firered_aed/executor/executor_error.h"

#include <fmt/format.h>

namespace vestral::models::firered_aed {

std::string FireRedAedExecutorError::to_string() const {
    using K = Kind;
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added kind that has no text.
    switch (kind) {
        case K::AdapterMismatch: return fmt::format("firered-aed executor requires adapter '{}', got '{}'", kFireRedAedAdapterId, message);
        case K::MetadataContract: return fmt::format("firered-aed runtime metadata contract failed: {}", message);
        case K::Tokenizer: return fmt::format("firered-aed tokenizer materialization failed: {}", message);
        case K::Cmvn: return fmt::format("firered-aed cmvn vectors failed: {}", message);
        case K::Frontend: return fmt::format("firered-aed frontend failed: {}", message);
        case K::Encoder: return fmt::format("firered-aed encoder failed: {}", message);
        case K::Decoder: return fmt::format("firered-aed decoder failed: {}", message);
        case K::RuntimeOwnership: return fmt::format("firered-aed {} runtime ownership failed: {}", label, message);
        case K::AudioWindow: return fmt::format("firered-aed audio window ({:.1f}s) is too long for this pack: {}", seconds, message);
    }
    // Reached only if the kind holds a value outside the enumeration.
    return {};
}

registry::ExecutorBindingError map_firered_aed_executor_error(const FireRedAedExecutorError& error, std::string_view adapter_id) {
    // Kind, label and seconds do not cross this boundary as fields; they survive only as far as
    // the text mentions them.
    return {registry::ExecutorBindingError::ExecutorFailed{kFireRedAedExecutorId, adapter_id, error.to_string()}};
}

}  // namespace vestral::models::firered_aed
