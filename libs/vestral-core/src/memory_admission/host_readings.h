#pragma once
// The machine's physical memory as the CPU backend device reports it. Tests swap the probe on
// their thread.
#include <cstdint>
#include <functional>
#include <optional>

namespace vestral::execution {

struct HostMemoryFigures {
    uint64_t free = 0, total = 0;
};
using HostMemoryProbe = std::function<std::optional<HostMemoryFigures>()>;

// Both figures from one reading, so that the free bytes and the total belong together; absent
// when the probe fails.
std::optional<HostMemoryFigures> host_physical_memory();
// Absent when the probe fails or reports a total of 0.
std::optional<uint64_t> host_total_physical_memory();
// Absent when the probe fails; 0 is a valid reading.
std::optional<uint64_t> host_available_physical_memory();

// Replaces the calling thread's probe while it lives.
class ScopedHostMemoryProbe {
public:
    explicit ScopedHostMemoryProbe(HostMemoryProbe probe);
    ~ScopedHostMemoryProbe();
    ScopedHostMemoryProbe(const ScopedHostMemoryProbe&) = delete;
    ScopedHostMemoryProbe& operator=(const ScopedHostMemoryProbe&) = delete;

private:
    HostMemoryProbe previous_;
};

}  // namespace vestral::execution
