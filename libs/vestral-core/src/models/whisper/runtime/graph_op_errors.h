#pragma once
// A failed graph-layer operation as an executor error (encoder side) or a decoder graph error:
// refusals of the operation itself name it as the unsupported primitive, every other failure is
// an execution failure "{label} failed: {cause}".
#include <expected>
#include <string>
#include <string_view>

#include "ggml_runtime/graph_error.h"
#include "models/whisper/import/errors.h"

namespace vestral::models::whisper {

bool is_unsupported_graph_error(const ggml_runtime::GgmlCpuGraphError& error);
WhisperExecutorError whisper_prelude_op_error(const std::string& label, const ggml_runtime::GgmlCpuGraphError& error);
WhisperExecutorError whisper_op_failure_error(const std::string& label, const ggml_runtime::GgmlCpuGraphError& error);
WhisperDecoderGraphError whisper_decoder_op_error(std::string_view label, const ggml_runtime::GgmlCpuGraphError& error);
inline std::unexpected<WhisperDecoderGraphError> decoder_op_failed(std::string_view label, const ggml_runtime::GgmlCpuGraphError& error) {
    return std::unexpected(whisper_decoder_op_error(label, error));
}

}  // namespace vestral::models::whisper
