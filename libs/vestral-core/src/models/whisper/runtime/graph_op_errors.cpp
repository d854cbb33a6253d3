/*
 * Turns a failed graph-layer call into the error type of the Whisper stage that made it. The
 * prelude and encoder mappers share op_error, which separates refusals from failures by the graph
 * error's kind; the decoder mapper makes the same split for its own error type. Failures also pass
 * the graph error itself on as the cause, not just its text.
 */
#include "models/whisper/runtime/graph_op_errors.h"

#include <fmt/format.h>

namespace vestral::models::whisper {

using ggml_runtime::GraphErrorKind;
using EK = WhisperExecutorError::Kind;

namespace {

// Any kind not listed here, including one added later, counts as an execution failure.
bool is_unsupported_graph_error(const ggml_runtime::GgmlCpuGraphError& error) {
    return error.kind == GraphErrorKind::OnlyAddSupported || error.kind == GraphErrorKind::UnsupportedInput ||
           error.kind == GraphErrorKind::ConstructionFailed;
}

WhisperExecutorError op_error(EK unsupported, EK execution, const std::string& label,
                              const ggml_runtime::GgmlCpuGraphError& error) {
    // A refusal returns without caused_by, so only the execution branch can carry the cause's
    // effect on the runtime.
    if (is_unsupported_graph_error(error)) return WhisperExecutorError::of(unsupported, label, error.to_string());
    return caused_by(WhisperExecutorError::of(execution, fmt::format("{} failed: {}", label, error.to_string())), error);
}

std::string with_cause(std::string_view lead, const ggml_runtime::GgmlCpuGraphError& cause) { return fmt::format("{}: {}", lead, cause.to_string()); }

}  // namespace

WhisperExecutorError whisper_cause_error(EK kind, std::string_view lead, const ggml_runtime::GgmlCpuGraphError& cause) {
    return caused_by(WhisperExecutorError::of(kind, with_cause(lead, cause)), cause);
}

std::unexpected<WhisperDecoderGraphError> decoder_cause_failure(std::string_view lead, const ggml_runtime::GgmlCpuGraphError& cause) {
    return decoder_execution_failed(with_cause(lead, cause), cause);
}

WhisperExecutorError whisper_prelude_op_error(const std::string& label, const ggml_runtime::GgmlCpuGraphError& error) {
    return op_error(EK::PreludePrimitiveUnsupported, EK::PreludeExecution, label, error);
}

WhisperExecutorError whisper_op_failure_error(const std::string& label, const ggml_runtime::GgmlCpuGraphError& error) {
    return op_error(EK::EncoderPrimitiveUnsupported, EK::EncoderExecution, label, error);
}

WhisperDecoderGraphError whisper_decoder_op_error(std::string_view label, const ggml_runtime::GgmlCpuGraphError& error) {
    using GK = WhisperDecoderGraphError::Kind;
    // A refusal keeps the label in a field of its own; a failure folds it into the message and
    // leaves that field empty.
    if (is_unsupported_graph_error(error)) return {GK::UnsupportedPrimitive, error.to_string(), std::string(label)};
    return caused_by(WhisperDecoderGraphError{GK::ExecutionFailed, fmt::format("{} failed: {}", label, error.to_string()), {}}, error);
}

}  // namespace vestral::models::whisper
