/*
 * Chains the GGUF probe and the reader constructor, stopping at the first failure and folding
 * either step's message into one error type alongside the source's path text.
 */
#include "packs/tensor_reader_open.h"

#include <fmt/format.h>

#include "packs/gguf_c_parser_sandbox.h"

namespace vestral::ggml_runtime {

std::string TensorReaderOpenError::to_string() const {
    return fmt::format("could not create GGUF tensor reader from '{}': {}", path, cause);
}

std::expected<GgufTensorReader, TensorReaderOpenError> open_gguf_tensor_reader(const RuntimeSource& source) {
    auto probe = probe_gguf_runtime_source(source);
    if (!probe) return std::unexpected(TensorReaderOpenError{source.path_text(), probe.error().message});
    // Only `second` is moved from, so `first` is still whole when the next line passes it on.
    auto index = std::make_shared<const GgufTensorIndex>(std::move(probe->second));
    auto reader = new_gguf_tensor_reader(source, probe->first, std::move(index));
    if (!reader) return std::unexpected(TensorReaderOpenError{source.path_text(), reader.error().message});
    return std::move(*reader);
}

}  // namespace vestral::ggml_runtime
