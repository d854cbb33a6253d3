#pragma once
// The degenerate n-gram repeat guard shared by the serial greedy loop and the serve-batch slot
// step: a decoder stuck on one n-gram is cut back to the first copy.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vestral::decoding {

struct DegenerateRepeat {
    std::size_t ngram_len = 0;
    std::size_t repeats = 0;
    std::size_t kept_tokens = 0;  // everything up to and including the earliest copy
    std::size_t dropped_tokens = 0;
};

// Checks the tail of `generated` for n = 1..8 (8 copies for n = 1, 6 for n = 2, 4 beyond);
// the first n that trips wins.
std::optional<DegenerateRepeat> find_degenerate_repeat(std::span<const std::uint32_t> generated);

}  // namespace vestral::decoding
