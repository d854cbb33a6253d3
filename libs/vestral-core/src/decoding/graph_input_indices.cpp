/*
 * Narrows unsigned positions, ids and indices to the signed 32-bit values a graph takes, and cuts
 * embedding rows out of a tensor as views. Each function that takes a list builds a new vector and
 * returns it only when the whole list passed, so a caller gets either the full result or the first
 * error found. The token converters build on one shared range check, while the prompt converter
 * runs its own loop because its table check comes first. For hotword rows the byte offset is
 * proved before a view is requested.
 */
#include "decoding/graph_input_indices.h"

#include <fmt/format.h>

#include "common/checked_math.h"
#include "ggml_runtime/checked_ops/layout.h"

namespace vestral::decoding {
namespace {

// 2147483648 is the first value refused and 2147483647 the last that passes. The comparison runs
// in 64 bits for both element types, so a large unsigned id is caught before the cast could make
// it negative.
constexpr std::uint64_t kFirstBeyondI32 = std::uint64_t{1} << 31;
constexpr std::uint64_t kHotwordRowValues = 768;

// The values as i32, or "<what> <value> does not fit i32" for the first of 2^31 or more.
template <class T>
std::expected<std::vector<std::int32_t>, std::string> i32_values(std::span<const T> values, std::string_view what) {
    std::vector<std::int32_t> out;
    out.reserve(values.size());
    for (const T v : values) {
        if (v >= kFirstBeyondI32) return std::unexpected(fmt::format("{} {} does not fit i32", what, v));
        out.push_back(static_cast<std::int32_t>(v));
    }
    return out;
}

}  // namespace

std::expected<std::vector<std::int32_t>, std::string> decoder_positions_i32(std::span<const std::uint64_t> positions) {
    return i32_values(positions, "decoder position");
}

std::expected<std::vector<std::int32_t>, std::string> token_ids_i32(std::span<const std::uint32_t> ids) { return i32_values(ids, "token id"); }

std::expected<std::vector<std::int32_t>, std::string> token_rows_i32(std::span<const std::uint32_t> ids, std::uint64_t vocab_size) {
    // The 32-bit check covers the whole list before the table check starts: with vocab_size 10,
    // ids {12, 2147483648} report 2147483648, not 12.
    auto rows = token_ids_i32(ids);
    if (!rows) return rows;
    for (const std::uint32_t id : ids) {
        if (id >= vocab_size) return std::unexpected(fmt::format("token id {} out of range for vocab_size {}", id, vocab_size));
    }
    return rows;
}

std::expected<std::vector<std::int32_t>, std::string> prompt_indices_i32(std::span<const std::uint64_t> indices,
                                                                         std::uint64_t rows) {
    std::vector<std::int32_t> out;
    out.reserve(indices.size());
    for (const std::uint64_t index : indices) {
        if (index >= rows) return std::unexpected(fmt::format("SenseVoice prompt index {} exceeds {} rows", index, rows));
        // Reached only by an index below `rows`, so it matters just for tables of more than 2^31
        // rows.
        if (index >= kFirstBeyondI32) return std::unexpected(fmt::format("SenseVoice prompt index {} exceeds i32", index));
        out.push_back(static_cast<std::int32_t>(index));
    }
    return out;
}

std::expected<std::uint64_t, std::string_view> hotword_embedding_row_offset(std::uint64_t row) {
    const auto values = checked_mul(row, kHotwordRowValues);
    // The limit sits before the multiplication by 4, since 2^62 values would be 2^64 bytes and
    // wrap to 0.
    if (!values || *values >= (std::uint64_t{1} << 62)) return std::unexpected(kHotwordRowOffsetOverflow);
    return *values * 4;
}

std::expected<std::vector<ggml_tensor*>, HotwordRowsError> hotword_embedding_rows(ggml_runtime::RunnerGraph& graph,
                                                                                   ggml_tensor* context_embedding,
                                                                                   std::span<const std::uint64_t> rows) {
    std::vector<ggml_tensor*> views;
    views.reserve(rows.size());
    for (const std::uint64_t r : rows) {
        const auto offset = hotword_embedding_row_offset(r);
        if (!offset) return std::unexpected(HotwordRowOffsetOverflow{offset.error()});
        auto view = ggml_runtime::checked_view_1d(graph, context_embedding, kHotwordRowValues, *offset);
        if (!view) return std::unexpected(ggml_runtime::LabelledGraphError{"context_embedding_row", std::move(view.error())});
        views.push_back(view->tensor);
    }
    return views;
}

}  // namespace vestral::decoding
