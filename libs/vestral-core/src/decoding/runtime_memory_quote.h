#pragma once
// Memory-quote arithmetic of runtimes and tokenizers, each failure "{owner}: {message}" and also
// noted as the running job's failure of the "model_runtime_memory" stage: checked sums and
// products, the bytes kept for pack tensors and for a pack's token list, and the running peak
// and retained bytes of a runtime while it is materialised.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::decoding {

struct RuntimeMemoryQuoteError {
    std::string message;
    const std::string& to_string() const { return message; }
};

RuntimeMemoryQuoteError runtime_memory_quote_error(std::string_view owner_label, std::string_view message);
// "{what} overflowed" and "{what} byte count overflowed".
RuntimeMemoryQuoteError quote_helper_overflow(std::string_view owner_label, std::string_view what);
RuntimeMemoryQuoteError runtime_memory_label_error(std::string_view owner_label, std::string_view what);

std::expected<std::uint64_t, RuntimeMemoryQuoteError> sum_quote_parts_checked(std::span<const std::uint64_t> parts,
                                                                              std::string_view owner_label, std::string_view what);
std::expected<std::uint64_t, RuntimeMemoryQuoteError> quote_element_bytes_checked(std::uint64_t count, std::uint64_t element_size,
                                                                                  std::string_view owner_label, std::string_view what);
// A required tensor's values held as f32.
std::expected<std::uint64_t, RuntimeMemoryQuoteError> quote_tensor_f32_bytes(const ggml_runtime::GgufTensorIndex& index,
                                                                             std::string_view name, std::string_view owner_label);
// A named tensor kept with its name and dims, and its f32 values when `with_values`.
std::expected<std::uint64_t, RuntimeMemoryQuoteError> quote_named_tensor_bytes(const ggml_runtime::GgufTensorIndex& index,
                                                                               std::string_view name, bool with_values,
                                                                               std::string_view owner_label);
// The tokenizer built from "tokenizer.ggml.tokens": its token table, reverse map and texts.
std::expected<std::uint64_t, RuntimeMemoryQuoteError> quote_tokenizer_metadata(const ggml_runtime::GgufMetadata& metadata,
                                                                               std::string_view owner_label);

// A tensor read with its values, and whether the reader keeps them afterwards.
struct QuotedTensor {
    std::string name;
    bool keep_values;
};
struct TensorBatchBytes {
    std::uint64_t materialized = 0;
    std::uint64_t retained = 0;
};
// Tensors read together before any is released: each materialised with its values, retained with
// its name and dims and, when kept, its values.
std::expected<TensorBatchBytes, RuntimeMemoryQuoteError> quote_tensor_batch(const ggml_runtime::GgufTensorIndex& index,
                                                                            std::span<const QuotedTensor> tensors, std::string_view owner_label);

// What a runtime keeps so far and the highest transient total seen while it is materialised.
struct MaterializationTracker {
    std::string_view owner_label;
    std::uint64_t retained_bytes = 0;
    std::uint64_t peak_bytes = 0;
};
// One item that briefly holds `materialized` bytes and keeps `retained` of them.
std::expected<void, RuntimeMemoryQuoteError> check_materialized_tensor_bytes(MaterializationTracker& tracker, std::uint64_t materialized,
                                                                             std::uint64_t retained, std::string_view item);

}  // namespace vestral::decoding
