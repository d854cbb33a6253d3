/*
 * Turns one host memory reading into a snapshot whose free figure never exceeds its total; without
 * a reading, the whole fallback total counts as free.
 */
#include "memory_admission/system_memory_snapshot.h"

#include <algorithm>

#include "memory_admission/host_readings.h"

namespace vestral::memory_admission {

MemorySnapshot system_memory_snapshot(uint64_t fallback_total) {
    const auto figures = execution::host_physical_memory();
    uint64_t total = figures ? figures->total : 0;
    if (total == 0) total = figures ? figures->free : fallback_total;
    total = std::max<uint64_t>(total, 1);
    return {figures ? std::min(total, figures->free) : total, total, ObservationConfidence::DeviceSnapshot};
}

}  // namespace vestral::memory_admission
