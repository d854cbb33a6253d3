#pragma once
// libFuzzer's extra counters for an entry whose code under test is built without coverage counters
// (by the main toolchain, or a system library): each outcome the code reports counts as a feature,
// so inputs that reach a new one are kept. Included by one entry file per fuzz target.
#include <cstddef>
#include <cstdint>

namespace vestral::fuzz {

inline constexpr std::uint32_t kOutcomeCounters = 1 << 16;
__attribute__((section("__libfuzzer_extra_counters"))) inline std::uint8_t outcome_counters[kOutcomeCounters];

inline void count_outcomes(const std::uint32_t* outcomes, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t& counter = outcome_counters[(outcomes[i] * 0x9E3779B1u + i) % kOutcomeCounters];
        if (counter < 255) ++counter;
    }
}

}  // namespace vestral::fuzz
