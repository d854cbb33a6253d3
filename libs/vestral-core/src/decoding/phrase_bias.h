#pragma once
// One encoded hotword phrase of a request and the per-step logit boost that favours (or
// penalises) its continuation during greedy decoding.
#include <cstdint>
#include <span>
#include <vector>

namespace vestral::decoding {

struct PhraseBiasEntry {
    std::vector<std::vector<std::uint32_t>> sequences;  // alternative encodings of one phrase
    float weight = 0;                                   // finite, not zero; negative penalises
    bool operator==(const PhraseBiasEntry&) const = default;
};

// Adds the entries' boosts to one logit row in place. `generated` holds the ids produced so far
// (without the prompt), oldest first.
void apply_phrase_bias(std::span<float> row, std::span<const std::uint32_t> generated,
                       std::span<const PhraseBiasEntry> entries);

}  // namespace vestral::decoding
