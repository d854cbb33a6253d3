#pragma once
// The host's physical memory as the ledger sees it when system memory is booked ahead of use.
#include <cstdint>

#include "memory_admission/execution_memory_ledger.h"

namespace vestral::memory_admission {

// An unreadable total falls back to the free figure, else to `fallback_total`, never below 1.
MemorySnapshot system_memory_snapshot(uint64_t fallback_total);

}  // namespace vestral::memory_admission
