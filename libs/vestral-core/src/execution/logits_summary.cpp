/*
 * Ranks a step's logits by a single scan that keeps a short sorted list, and measures the gap
 * between the leaders from that list or directly from the values.
 */
#include "execution/logits_summary.h"

#include <bit>
#include <cmath>

namespace vestral::execution {

namespace {

// The IEEE-754 total order as a signed integer order: -0 ranks below +0.
int32_t total_order_key(float value) {
    const auto bits = std::bit_cast<int32_t>(value);
    // The arithmetic shift gives all ones for a negative, so the mask 0x7FFFFFFF reverses the
    // order of negative magnitudes: -0 (0x80000000) becomes -1, just below +0 at 0.
    return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace

std::vector<std::pair<uint32_t, float>> top8_logits(std::span<const float> logits, TieOrder ties) {
    constexpr std::size_t kKeep = 8;
    std::vector<std::pair<uint32_t, float>> top;
    top.reserve(kKeep + 1);
    for (std::size_t i = 0; i < logits.size(); ++i) {
        const float value = logits[i];
        if (!std::isfinite(value)) continue;
        const int32_t key = total_order_key(value);
        std::size_t at = 0;
        while (at < top.size()) {
            const int32_t other = total_order_key(top[at].second);
            // Stopping at an equal key puts the newcomer ahead of it. For {1, 3, 3},
            // EarlierIndexFirst walks past the tie and yields indices 1, 2, 0; LaterIndexFirst
            // yields 2, 1, 0.
            if (other < key || (other == key && ties == TieOrder::LaterIndexFirst)) break;
            ++at;
        }
        if (at >= kKeep) continue;
        top.insert(top.begin() + static_cast<std::ptrdiff_t>(at), {static_cast<uint32_t>(i), value});
        if (top.size() > kKeep) top.pop_back();
    }
    return top;
}

std::optional<float> list_margin(std::span<const std::pair<uint32_t, float>> top) {
    if (top.size() < 2) return std::nullopt;
    return top[0].second - top[1].second;
}

std::optional<float> two_value_margin(std::span<const float> logits, TieOrder ties) {
    if (logits.size() < 2) return std::nullopt;
    std::optional<float> top1, top2;
    for (float value : logits) {
        if (!std::isfinite(value)) continue;
        if (!top1 || value > *top1) {
            top2 = top1;
            top1 = value;
        } else if (ties == TieOrder::LaterIndexFirst && value == *top1) {
            top2 = value;
        } else if (top2 && value <= *top2) {
            // Without a runner-up, smaller values must fall through: {5, 5, 3} with
            // EarlierIndexFirst skips the second 5, takes 3 and returns 2.
            continue;
        } else if (value != *top1) {
            top2 = value;
        }
    }
    if (!top1 || !top2) return std::nullopt;
    return *top1 - *top2;
}

}  // namespace vestral::execution
