/*
 * Counts shared leases and keeps one exclusive flag under a single mutex; the lease destructors
 * give back what the begin functions took. Shared takers sleep on released and exclusive takers on
 * idle. Shared takers look only at the exclusive flag, so a waiting exclusive taker does not hold
 * back new ones.
 */
#include "engine_activity/engine_activity.h"

#include <limits>

namespace vestral::engine_activity {

EngineActivityLease::~EngineActivityLease() {
    if (!core_) return;  // moved from
    bool idle = false;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->active > 0) --core_->active;
        idle = core_->active == 0;
    }
    if (idle) core_->idle.notify_all();
}

ExclusiveEngineActivityLease::~ExclusiveEngineActivityLease() {
    if (!core_) return;
    {
        std::lock_guard lock(core_->mutex);
        core_->exclusive = false;
    }
    core_->released.notify_all();
    // Exclusive takers sleep on idle but need the flag cleared too, so notifying released alone
    // would leave them asleep.
    core_->idle.notify_all();
}

EngineActivityLease begin_engine_activity(EngineActivityRegistry& registry) {
    std::unique_lock lock(registry.core->mutex);
    registry.core->released.wait(lock, [&] { return !registry.core->exclusive; });
    // Stops at the maximum, since wrapping to 0 would read as no lease held.
    if (registry.core->active != std::numeric_limits<uint64_t>::max()) ++registry.core->active;
    return EngineActivityLease(registry.core);
}

namespace {

// Takes the gate when no lease of either kind is held; the caller holds the state lock.
bool claim_exclusive(EngineActivityCore& core) {
    if (core.active != 0 || core.exclusive) return false;
    core.exclusive = true;
    return true;
}

}  // namespace

std::optional<ExclusiveEngineActivityLease> try_begin_exclusive_engine_activity(EngineActivityRegistry& registry) {
    std::lock_guard lock(registry.core->mutex);
    if (!claim_exclusive(*registry.core)) return std::nullopt;
    return ExclusiveEngineActivityLease(registry.core);
}

ExclusiveEngineActivityLease wait_exclusive_engine_activity(EngineActivityRegistry& registry) {
    std::unique_lock lock(registry.core->mutex);
    // The predicate itself claims the gate when it returns true, so check and claim share one hold
    // of the lock.
    registry.core->idle.wait(lock, [&] { return claim_exclusive(*registry.core); });
    return ExclusiveEngineActivityLease(registry.core);
}

}  // namespace vestral::engine_activity
