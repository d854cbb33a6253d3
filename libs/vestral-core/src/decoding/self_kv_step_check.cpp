/*
 * Checks one planned cache write against the cache's shape and fill position, changing nothing and
 * reporting the first rule broken.
 */
#include "decoding/self_kv_step_check.h"

#include <fmt/format.h>

namespace vestral::decoding {

std::expected<void, std::string> check_self_kv_incremental_step(const SelfKvCacheShape& cache, const SelfKvStep& step) {
    if (step.hidden != cache.hidden) return std::unexpected(fmt::format("self KV hidden mismatch: cache={} graph={}", cache.hidden, step.hidden));
    if (step.layer >= cache.layers) return std::unexpected(fmt::format("self KV layer {} exceeds layer count {}", step.layer, cache.layers));
    // `end` is exclusive, so a step that fills the cache exactly is accepted.
    if (step.end > cache.positions) {
        return std::unexpected(fmt::format("self KV positions {} exceed cache size {}", step.end, cache.positions));
    }
    // Writes must continue without gap or overlap: after a prefill of 5 tokens, only offset 5
    // passes.
    if (step.offset != step.next_position) {
        return std::unexpected(
            fmt::format("self KV position mismatch: requested offset={} next_position={}", step.offset, step.next_position));
    }
    if (step.offset != 0 && step.tokens != 1) return std::unexpected(std::string("self KV incremental path only supports one token after prefill"));
    // Zero heads is tested first because the remainder would otherwise divide by zero.
    if (step.heads == 0 || step.hidden % step.heads != 0) {
        return std::unexpected(fmt::format("self KV requires hidden size {} divisible by attention heads {}", step.hidden, step.heads));
    }
    return {};
}

}  // namespace vestral::decoding
