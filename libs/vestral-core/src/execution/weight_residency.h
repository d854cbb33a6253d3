#pragma once
// Tells the lease ledger that a loaded weight set is resident, where and how large: one lease per
// weight set, attached to the services instance with the row of its memory domain. The lease and
// its attachment live in the set's record and end with it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "memory_admission/memory_lease_ledger.h"

namespace vestral::execution {

struct WeightResidency {
    std::optional<std::string> physical_device;  // none: system memory
    uint32_t device_number = 0;
    uint64_t bytes = 0;
    std::mutex mutex;
    // The attachment is declared after the lease, so it is released first.
    std::optional<std::pair<MemoryLease, LeaseAttachment>> slot;
};

// Registers at most once per record, on the loading thread; does nothing without a recording
// ledger, and releases whatever it made when a hash, the lease or the attachment is refused.
void register_pack_weight_residency(WeightResidency& residency);

}  // namespace vestral::execution
