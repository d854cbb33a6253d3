#pragma once
// Summaries of one decode step's logits for the GPU correctness trace: the eight largest finite
// values in IEEE total order and the margin between the two largest.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vestral::execution {

// Which of two equal values ranks first: the earlier index, or (with the flag) the later one.
enum class TieOrder : uint8_t { EarlierIndexFirst, LaterIndexFirst };

// (index, value) pairs, largest first, at most eight; values that are not finite are skipped.
std::vector<std::pair<uint32_t, float>> top8_logits(std::span<const float> logits, TieOrder ties);

// First minus second value of a top-8 list; none with fewer than two entries.
std::optional<float> list_margin(std::span<const std::pair<uint32_t, float>> top);

// One pass over the finite values for the largest and a runner-up. With LaterIndexFirst equal
// largest values give 0; otherwise the runner-up is the largest value strictly below the maximum.
// None with fewer than two logits or without a runner-up.
std::optional<float> two_value_margin(std::span<const float> logits, TieOrder ties);

}  // namespace vestral::execution
