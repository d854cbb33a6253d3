/*
 * Turns a hotword row number into a byte offset, refusing any row whose final multiplication by 4
 * would wrap; row 2 gives 6144.
 */
#include "decoding/hotword_row_offset.h"

#include "common/checked_math.h"

namespace vestral::decoding {

std::expected<std::uint64_t, std::string_view> hotword_embedding_row_offset(std::uint64_t row) {
    constexpr std::uint64_t kValuesPerRow = 768;
    const auto values = checked_mul(row, kValuesPerRow);
    if (!values || *values >= (std::uint64_t{1} << 62)) return std::unexpected(kHotwordRowOffsetOverflow);
    return *values * 4;
}

}  // namespace vestral::decoding
