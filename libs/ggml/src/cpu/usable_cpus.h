// How many CPUs this process can keep busy: its affinity mask lowered to its cgroup's CPU quota.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ggml_cpu {

// ceil(quota / period) of the tightest CPU quota on this process's cgroup or its ancestors (v2
// cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us); none when no quota is set or the files are
// unreadable or odd. `root` is prefixed to /proc and /sys ("" for the real ones).
std::optional<uint64_t> cgroup_cpu_limit(const std::string & root);

// The affinity mask's count (else the online count), lowered to the cgroup limit read once per
// process; 0 when no count can be read.
uint64_t usable_cpus();

} // namespace ggml_cpu
