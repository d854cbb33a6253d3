// Host memory figures: /proc/meminfo bounded by the cgroup limit of this process.
#pragma once

#include <cstdint>

namespace ggml_cpu {

struct host_memory {
    uint64_t total;  // physical memory, or the cgroup limit when smaller
    uint64_t free;   // available memory within that bound
    uint64_t budget; // the cgroup limit, 0 when none
};

host_memory read_host_memory();

} // namespace ggml_cpu
