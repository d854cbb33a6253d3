#pragma once
// One encoded hotword phrase of a request and the per-step logit boost that favours (or
// penalises) its continuation during greedy decoding.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace vestral::decoding {

struct PhraseBiasEntry {
    std::vector<std::vector<std::uint32_t>> sequences;  // alternative encodings of one phrase
    float weight = 0;                                   // finite, not zero; negative penalises
    bool operator==(const PhraseBiasEntry&) const = default;
};

// A request's entries with a prefix index over their sequences, built once: a step then looks up
// as many ids as the longest sequence is long and passes once over the sequences, however long
// and however alike they are. Copies share the index.
class PhraseBias {
public:
    PhraseBias() = default;
    // Not explicit: a request is written with its entries.
    PhraseBias(std::vector<PhraseBiasEntry> entries);  // NOLINT(google-explicit-constructor)
    PhraseBias(std::initializer_list<PhraseBiasEntry> entries) : PhraseBias(std::vector<PhraseBiasEntry>(entries)) {}

    const std::vector<PhraseBiasEntry>& entries() const;
    bool empty() const { return entries().empty(); }
    bool operator==(const PhraseBias& other) const { return entries() == other.entries(); }

    // Adds the entries' boosts to one logit row in place. `generated` holds the ids produced so
    // far (without the prompt), oldest first.
    void apply(std::span<float> row, std::span<const std::uint32_t> generated) const;

private:
    struct Index;
    std::shared_ptr<const Index> index_;
};

}  // namespace vestral::decoding
