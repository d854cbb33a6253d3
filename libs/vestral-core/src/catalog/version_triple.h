#pragma once
// "MAJOR.MINOR.PATCH" version texts, as the catalog writes minimum program versions.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vestral::catalog {

struct VersionTriple {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};

// Surrounding white space and a pre-release suffix after the first "-" are ignored; each of the
// three numbers is unsigned decimal (an optional leading "+") that fits in 64 bits.
std::optional<VersionTriple> parse_version_triple(std::string_view text);

}  // namespace vestral::catalog
