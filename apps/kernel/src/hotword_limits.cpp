/*
 * Checks hot words and their boost against fixed bounds, and answers with the end of an error
 * sentence or nothing.
 */
#include "hotword_limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vestral::kernel {

std::optional<std::string> hotwords_refusal(std::size_t count, std::size_t longest_bytes) {
    if (count > kMaxHotwords) return fmt::format("holds more than {} hot words", kMaxHotwords);
    if (longest_bytes > kMaxHotwordBytes) return fmt::format("holds a hot word longer than {} bytes", kMaxHotwordBytes);
    return std::nullopt;
}

std::optional<std::string> hotwords_refusal(std::span<const std::string> hotwords) {
    std::size_t longest = 0;
    // Sizes are bytes, not characters, and an empty list leaves 0, which passes.
    for (const std::string& w : hotwords) longest = std::max(longest, w.size());
    return hotwords_refusal(hotwords.size(), longest);
}

std::optional<std::string> hotword_boost_refusal(double boost) {
    // The bounds themselves pass: -1000 is taken, 1000.5 is refused.
    if (std::isfinite(boost) && std::fabs(boost) <= kMaxHotwordBoost) return std::nullopt;
    return fmt::format("must be a number from -{0} to {0}", kMaxHotwordBoost);
}

}  // namespace vestral::kernel
