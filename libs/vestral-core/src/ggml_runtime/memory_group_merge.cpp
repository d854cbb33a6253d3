/*
 * Folds one group's statistics into another, keeping the cautious side of each: the smaller
 * available and budget bytes, the larger usage figures, and any flag set in either. `s` is changed
 * in place and `n` is left alone.
 */
#include "ggml_runtime/memory_group_merge.h"

#include <algorithm>

namespace vestral::ggml_runtime {

void merge_backend_group_stats(BackendMemoryGroupStats& s, const BackendMemoryGroupStats& n) {
    s.available_bytes = std::min(s.available_bytes, n.available_bytes);
    s.budget_bytes = std::min(s.budget_bytes, n.budget_bytes);
    s.kind4 = s.kind4 || n.kind4;
    s.device_used_bytes = std::max(s.device_used_bytes, n.device_used_bytes);
    s.backend_owned_footprint = std::max(s.backend_owned_footprint, n.backend_owned_footprint);
    s.backend_owned_live_bytes = std::max(s.backend_owned_live_bytes, n.backend_owned_live_bytes);
    s.backend_owned_cached_bytes = std::max(s.backend_owned_cached_bytes, n.backend_owned_cached_bytes);
    s.backend_owned_workspace_bytes = std::max(s.backend_owned_workspace_bytes, n.backend_owned_workspace_bytes);
    s.backend_owned_high_water_bytes = std::max(s.backend_owned_high_water_bytes, n.backend_owned_high_water_bytes);
    // Code 7 wins over all others: 3 with 3 stays 3, but 3 with 5, or anything with 7, gives 7.
    s.provider_code = s.provider_code == n.provider_code && n.provider_code != 7 ? s.provider_code : 7;
    s.provider_flag = s.provider_flag || n.provider_flag;
    s.merge_flags |= n.merge_flags;
    // Two missing generations do not count as equal. Once reset, the value stays empty through
    // later merges.
    bool same_generation = s.quote_generation && n.quote_generation && *s.quote_generation == *n.quote_generation;
    if (!same_generation) s.quote_generation.reset();
}

}  // namespace vestral::ggml_runtime
