#include "memory_admission/system_memory_snapshot.h"

#include <algorithm>

#include "memory_admission/host_readings.h"

namespace vestral::memory_admission {

MemorySnapshot system_memory_snapshot(uint64_t fallback_total) {
    const auto available = execution::host_available_physical_memory();
    uint64_t total = execution::host_total_physical_memory().value_or(0);
    if (total == 0) total = available.value_or(fallback_total);
    total = std::max<uint64_t>(total, 1);
    return {available ? std::min(total, *available) : total, total, ObservationConfidence::DeviceSnapshot};
}

}  // namespace vestral::memory_admission
