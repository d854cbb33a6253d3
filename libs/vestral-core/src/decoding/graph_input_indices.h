#pragma once
// Token positions, prompt indices and embedding rows as family graphs take them: ggml indexes
// with 32-bit integers, the engine counts in 64-bit words, so every conversion is checked.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ggml_runtime/checked_ops/common.h"

namespace vestral::decoding {

// "decoder position {} does not fit i32" for the first position of 2^31 or more.
std::expected<std::vector<std::int32_t>, std::string> decoder_positions_i32(std::span<const std::uint64_t> positions);

// "token id {} does not fit i32" for the first id of 2^31 or more.
std::expected<std::vector<std::int32_t>, std::string> token_ids_i32(std::span<const std::uint32_t> ids);

// Ids that index a token table of `vocab_size` rows: converted as above, then the first id at or
// past the table refused ("token id {} out of range for vocab_size {}"); the graph's gather would
// give it a zero row.
std::expected<std::vector<std::int32_t>, std::string> token_rows_i32(std::span<const std::uint32_t> ids, std::uint64_t vocab_size);

// An index beyond the table is reported as such before one beyond the 32-bit range:
// "SenseVoice prompt index {} exceeds {} rows", then "SenseVoice prompt index {} exceeds i32".
std::expected<std::vector<std::int32_t>, std::string> prompt_indices_i32(std::span<const std::uint64_t> indices,
                                                                         std::uint64_t rows);

inline constexpr std::string_view kHotwordRowOffsetOverflow = "hotword embedding row offset overflowed";

// Byte offset of one 768-value f32 hotword embedding row: r × 768 × 4, or the overflow text.
std::expected<std::uint64_t, std::string_view> hotword_embedding_row_offset(std::uint64_t row);

// The row's byte offset did not fit 64 bits; the view was not attempted.
struct HotwordRowOffsetOverflow {
    std::string_view text;
};
// A refused view carries the stage label "context_embedding_row".
using HotwordRowsError = std::variant<HotwordRowOffsetOverflow, ggml_runtime::LabelledGraphError>;

// One 768-value f32 view per row number, row r at byte r × 3072 of `context_embedding`.
std::expected<std::vector<ggml_tensor*>, HotwordRowsError> hotword_embedding_rows(ggml_runtime::RunnerGraph& graph,
                                                                                   ggml_tensor* context_embedding,
                                                                                   std::span<const std::uint64_t> rows);

}  // namespace vestral::decoding
