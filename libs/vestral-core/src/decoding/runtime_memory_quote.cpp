/*
 * Computes how many bytes a runtime or tokenizer will hold, from tensor and token metadata alone.
 * Tensor quotes build on each other: element counts give f32 bytes, name and dims are added for a
 * named tensor, and a batch sums those into materialized and retained totals. Such a pair can then
 * go through check_materialized_tensor_bytes, which carries the running total and peak in a
 * tracker. Sums and products that could wrap are checked or bounded first, and an overflow becomes
 * an error instead of a small wrong number.
 */
#include "decoding/runtime_memory_quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "common/checked_math.h"
#include "decoding/phrase_bias_encoding.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::decoding {

namespace {

using Quoted = std::expected<std::uint64_t, RuntimeMemoryQuoteError>;

std::expected<const ggml_runtime::GgufTensorMetadata*, RuntimeMemoryQuoteError> required_tensor(
    const ggml_runtime::GgufTensorIndex& index, std::string_view name, std::string_view owner_label) {
    // The returned pointer is never null on success, so callers may dereference it without a
    // further check.
    const auto* entry = ggml_runtime::find_gguf_tensor_entry(index, name);
    if (entry == nullptr) return std::unexpected(runtime_memory_quote_error(owner_label, fmt::format("required tensor '{}' is missing", name)));
    return entry;
}

}  // namespace

RuntimeMemoryQuoteError runtime_memory_quote_error(std::string_view owner_label, std::string_view message) {
    std::string text = fmt::format("{}: {}", owner_label, message);
    // Building the error also records it, so call this only when the failure is really going to be
    // reported, not to prepare a message in advance.
    ggml_runtime::note_stage_failure(text, "model_runtime_memory");
    return {std::move(text)};
}

RuntimeMemoryQuoteError quote_helper_overflow(std::string_view owner_label, std::string_view what) {
    return runtime_memory_quote_error(owner_label, fmt::format("{} overflowed", what));
}

RuntimeMemoryQuoteError runtime_memory_label_error(std::string_view owner_label, std::string_view what) {
    return runtime_memory_quote_error(owner_label, fmt::format("{} byte count overflowed", what));
}

Quoted sum_quote_parts_checked(std::span<const std::uint64_t> parts, std::string_view owner_label, std::string_view what) {
    std::uint64_t sum = 0;
    for (std::uint64_t part : parts) {
        auto next = checked_add(sum, part);
        if (!next) return std::unexpected(quote_helper_overflow(owner_label, what));
        sum = *next;
    }
    return sum;
}

Quoted quote_element_bytes_checked(std::uint64_t count, std::uint64_t element_size, std::string_view owner_label, std::string_view what) {
    auto bytes = checked_mul(count, element_size);
    if (!bytes) return std::unexpected(runtime_memory_label_error(owner_label, what));
    return *bytes;
}

std::expected<TensorBatchBytes, RuntimeMemoryQuoteError> quote_tensor_batch(const ggml_runtime::GgufTensorIndex& index,
                                                                            std::span<const QuotedTensor> tensors, std::string_view owner_label) {
    TensorBatchBytes out;
    for (const QuotedTensor& t : tensors) {
        // Each tensor is quoted twice: with its values for the moment of reading, and again by its
        // `keep_values` flag for what stays. The two are equal when the values are kept.
        auto full = quote_named_tensor_bytes(index, t.name, true, owner_label);
        if (!full) return std::unexpected(std::move(full.error()));
        auto kept = quote_named_tensor_bytes(index, t.name, t.keep_values, owner_label);
        if (!kept) return std::unexpected(std::move(kept.error()));
        const auto m = checked_add(out.materialized, *full);
        if (!m) return std::unexpected(quote_helper_overflow(owner_label, "materialized tensor batch"));
        const auto r = checked_add(out.retained, *kept);
        if (!r) return std::unexpected(quote_helper_overflow(owner_label, "retained tensor batch"));
        out.materialized = *m;
        out.retained = *r;
    }
    return out;
}

Quoted quote_tensor_f32_bytes(const ggml_runtime::GgufTensorIndex& index, std::string_view name, std::string_view owner_label) {
    auto entry = required_tensor(index, name, owner_label);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // Starting at 1 gives a tensor without dims one element, 4 bytes; a zero dim makes the product
    // 0.
    std::uint64_t elements = 1;
    for (std::uint64_t d : (*entry)->dims) {
        auto next = checked_mul(elements, d);
        if (!next) return std::unexpected(runtime_memory_quote_error(owner_label, fmt::format("tensor '{}' element overflowed", name)));
        elements = *next;
    }
    // Always 4 bytes per element, whatever type the tensor is stored in, since the quote is for
    // values held as f32.
    auto bytes = checked_mul(elements, std::uint64_t{4});
    if (!bytes) return std::unexpected(runtime_memory_quote_error(owner_label, fmt::format("tensor '{}' f32 byte count overflowed", name)));
    return *bytes;
}

Quoted quote_named_tensor_bytes(const ggml_runtime::GgufTensorIndex& index, std::string_view name, bool with_values,
                                std::string_view owner_label) {
    auto entry = required_tensor(index, name, owner_label);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // The name's bytes plus 8 for each dim. An 8-byte name with dims 3 and 4 gives 8 + 16 = 24
    // bytes, and 24 + 48 = 72 with its 12 values.
    std::vector<std::uint64_t> parts{name.size(), 8 * std::uint64_t{(*entry)->dims.size()}};
    if (with_values) {
        auto values = quote_tensor_f32_bytes(index, name, owner_label);
        if (!values) return values;
        parts.push_back(*values);
    }
    return sum_quote_parts_checked(parts, owner_label, "named tensor bytes");
}

Quoted quote_tokenizer_metadata(const ggml_runtime::GgufMetadata& metadata, std::string_view owner_label) {
    const auto* tokens = ggml_runtime::find_metadata_value<std::vector<std::string>>(metadata, "tokenizer.ggml.tokens");
    if (tokens == nullptr) return std::unexpected(runtime_memory_quote_error(owner_label, "tokenizer metadata is missing"));
    std::uint64_t text = 0;
    for (const auto& token : *tokens) {
        auto next = checked_add(text, std::uint64_t{token.size()});
        if (!next) return std::unexpected(quote_helper_overflow(owner_label, "tokenizer text byte count"));
        text = *next;
    }
    auto table = quote_element_bytes_checked(tokens->size(), sizeof(std::string), owner_label, "tokenizer token table");
    if (!table) return table;
    // The reverse map is priced per entry by the value type of PieceVocabulary, a string and its
    // id, so a change to that alias changes this quote.
    auto reverse = quote_element_bytes_checked(tokens->size(), sizeof(PieceVocabulary::value_type),
                                               owner_label, "tokenizer reverse map");
    if (!reverse) return reverse;
    // Keeps the doubling below from wrapping: the largest text let through is 2^63 - 1, and twice
    // that still fits in 64 unsigned bits.
    if (text > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(quote_helper_overflow(owner_label, "tokenizer text bytes"));
    }
    // The text counts twice because the token table and the reverse map's keys each hold the token
    // strings.
    const std::uint64_t parts[] = {*table, *reverse, 2 * text};
    return sum_quote_parts_checked(parts, owner_label, "tokenizer retained bytes");
}

std::expected<void, RuntimeMemoryQuoteError> check_materialized_tensor_bytes(MaterializationTracker& tracker, std::uint64_t materialized,
                                                                             std::uint64_t retained, std::string_view item) {
    // An item cannot keep more than it held. This also means the second sum below cannot overflow
    // once the first has passed, so a failed call leaves the tracker unchanged.
    if (retained > materialized) {
        return std::unexpected(runtime_memory_quote_error(
            tracker.owner_label, fmt::format("{} retains {} bytes after materializing only {}", item, retained, materialized)));
    }
    auto transient = checked_add(tracker.retained_bytes, materialized);
    if (!transient) return std::unexpected(quote_helper_overflow(tracker.owner_label, fmt::format("{} peak", item)));
    // The peak is what earlier items retained plus all of this one. With 100 retained, a peak of
    // 150 and an item of 80 that keeps 30, the peak rises to 180 and the retained total to 130.
    // Items must therefore be passed in the order they are materialized.
    tracker.peak_bytes = std::max(tracker.peak_bytes, *transient);
    auto kept = checked_add(tracker.retained_bytes, retained);
    if (!kept) return std::unexpected(quote_helper_overflow(tracker.owner_label, fmt::format("{} retained", item)));
    tracker.retained_bytes = *kept;
    return {};
}

}  // namespace vestral::decoding
