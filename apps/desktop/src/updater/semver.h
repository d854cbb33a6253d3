#pragma once
// Semantic versions (2.0.0) as the updater compares them: precedence by major, minor, patch and
// pre-release as the standard orders them, then build metadata (none ranks lowest).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::desktop {

struct Semver {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
};

std::optional<Semver> parse_semver(std::string_view text);

std::strong_ordering compare_semver(const Semver& a, const Semver& b);

}  // namespace vestral::desktop
