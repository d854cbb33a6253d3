#pragma once
// Bounds on the hot words a request may carry. The engine's work grows with them (Dolphin's
// context graph with the longest phrase, the biasing attention with their count), and a weight
// far past any useful one leaves the decoders' float sums without room for the audio's scores.
#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace vestral::kernel {

inline constexpr std::size_t kMaxHotwords = 1024;
inline constexpr std::size_t kMaxHotwordBytes = 1024;
inline constexpr float kMaxHotwordBoost = 1000.0f;

// Why the list is refused, in a sentence's tail after the field's name; none when it is taken.
std::optional<std::string> hotwords_refusal(std::span<const std::string> hotwords);
// The same for `count` hot words whose longest holds `longest_bytes`: a list checked before any
// of it is copied.
std::optional<std::string> hotwords_refusal(std::size_t count, std::size_t longest_bytes);
// The same for a boost; a boost that is not finite is refused as well.
std::optional<std::string> hotword_boost_refusal(double boost);

}  // namespace vestral::kernel
