/*
 * Reads a version text by cutting off the suffix and then consuming one number per dot, giving up
 * on the first piece that does not fit.
 */
#include "catalog/version_triple.h"

#include <array>
#include <charconv>

#include "common/unicode_trim.h"

namespace vestral::catalog {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars takes no sign, so anything it stops at is a stray character.
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
    text = trim_unicode_whitespace(text);
    // Cut before splitting, so dots in the suffix do not count: "1.2.3-rc.1" becomes "1.2.3".
    // Without a "-" the whole text stays.
    text = text.substr(0, text.find('-'));
    std::array<std::uint64_t, 3> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const auto dot = text.find('.');
        const bool last = i + 1 == numbers.size();
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const auto number = parse_number(text.substr(0, dot));
        if (!number) return std::nullopt;
        numbers[i] = *number;
        if (!last) text.remove_prefix(dot + 1);
    }
    return VersionTriple{numbers[0], numbers[1], numbers[2]};
}

}  // namespace vestral::catalog
