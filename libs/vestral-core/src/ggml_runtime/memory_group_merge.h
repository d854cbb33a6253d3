#pragma once
// One record per backend memory group, and the fold of a further record of the same group into it.
#include <cstdint>
#include <optional>

namespace vestral::ggml_runtime {

struct BackendMemoryGroupStats {
    std::optional<uint64_t> quote_generation;
    uint32_t domain_class = 5;
    uint32_t domain_kind = 0;
    uint64_t available_bytes = 0;
    uint64_t budget_bytes = 0;
    bool kind4 = false;
    uint64_t total_bytes = 0;
    uint64_t stats_generation = 0;
    uint64_t device_used_bytes = 0;
    uint64_t backend_owned_footprint = 0;
    uint64_t backend_owned_live_bytes = 0;
    uint64_t backend_owned_cached_bytes = 0;
    uint64_t backend_owned_workspace_bytes = 0;
    uint64_t backend_owned_high_water_bytes = 0;
    uint32_t heap_index = 0;
    uint32_t merge_flags = 0;
    bool provider_flag = false;
    uint8_t provider_code = 7;  // 7: no single provider
    uint64_t reported_budget_bytes = 0;
    bool operator==(const BackendMemoryGroupStats&) const = default;
};

// Capacities take the minimum, usage figures the maximum; it cannot fail.
void merge_backend_group_stats(BackendMemoryGroupStats& stored, const BackendMemoryGroupStats& next);

}  // namespace vestral::ggml_runtime
