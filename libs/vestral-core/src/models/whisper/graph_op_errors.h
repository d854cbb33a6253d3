#pragma once
// A failed graph-layer operation of the encoder side as an executor error: refusals of the
// operation itself name it as the unsupported primitive, every other failure is an execution
// failure "{label} failed: {cause}".
#include <string>

#include "ggml_runtime/graph_error.h"
#include "models/whisper/errors.h"

namespace vestral::models::whisper {

bool is_unsupported_graph_error(const ggml_runtime::GgmlCpuGraphError& error);
WhisperExecutorError whisper_prelude_op_error(const std::string& label, const ggml_runtime::GgmlCpuGraphError& error);
WhisperExecutorError whisper_op_failure_error(const std::string& label, const ggml_runtime::GgmlCpuGraphError& error);

}  // namespace vestral::models::whisper
