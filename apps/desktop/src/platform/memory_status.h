#pragma once
// Physical memory of the machine, as the operating system reports it.
#include <cstdint>
#include <optional>

namespace vestral::platform {

class MemoryStatus {
public:
    virtual ~MemoryStatus() = default;
    // Nothing when the query fails.
    virtual std::optional<uint64_t> total_physical_bytes() const = 0;
    virtual std::optional<uint64_t> available_physical_bytes() const = 0;
};

// The process's memory status (/proc/meminfo on Linux).
const MemoryStatus& system_memory_status();

}  // namespace vestral::platform
