#pragma once
// An owner's description of one domain's share of an execution phase, kept with the reservation
// child and in the lease ledger's record of the child's domain.
#include <cstdint>
#include <optional>

#include "memory_admission/memory_placement.h"

namespace vestral::memory_admission {

// A figure that is either not yet measured or measured with a value.
struct CommitmentSlot {
    bool measured = false;
    uint64_t value = 0;
    // Unmeasured: takes the amount; measured: keeps the larger.
    void raise(uint64_t amount) {
        value = measured && value > amount ? value : amount;
        measured = true;
    }
    bool operator==(const CommitmentSlot&) const = default;
};

// The ledger's figures for the child's domain, scope and placement.
struct LedgerView {
    CommitmentSlot pending, committed, unreclaimable;
    bool operator==(const LedgerView&) const = default;
};

struct ExecutionPhaseRecord {
    uint64_t owner_word = 0;
    CommitmentSlot peak_commitment, retained_commitment;
    std::optional<LedgerView> ledger_view;
    MemoryPlacement placement;  // always that of what the record describes
    bool operator==(const ExecutionPhaseRecord&) const = default;
};

}  // namespace vestral::memory_admission
