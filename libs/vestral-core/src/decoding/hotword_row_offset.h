#pragma once
// Byte offset of one 768-value f32 hotword embedding row, computed with overflow checks.
#include <cstdint>
#include <expected>
#include <string_view>

namespace vestral::decoding {

inline constexpr std::string_view kHotwordRowOffsetOverflow = "hotword embedding row offset overflowed";

// i × 768 × 4, or the overflow text when i × 768 reaches 2^62.
std::expected<std::uint64_t, std::string_view> hotword_embedding_row_offset(std::uint64_t row);

}  // namespace vestral::decoding
