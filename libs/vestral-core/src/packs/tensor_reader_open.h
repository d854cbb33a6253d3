#pragma once
// The one way a runtime build opens a GGUF tensor reader over its pack: the pack's metadata and
// tensor index are read (sandboxed where the process does that), then the reader is built; a
// failure names the file.
#include <expected>
#include <string>

#include "packs/gguf_tensor_data.h"
#include "packs/runtime_source.h"

namespace vestral::ggml_runtime {

struct TensorReaderOpenError {
    std::string path;
    std::string cause;  // the reader constructor's (or the pack parse's) own text
    // "could not create GGUF tensor reader from '{path}': {cause}"
    std::string to_string() const;
};

std::expected<GgufTensorReader, TensorReaderOpenError> open_gguf_tensor_reader(const RuntimeSource& source);

}  // namespace vestral::ggml_runtime
