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
    core_->idle.notify_all();
}

EngineActivityLease begin_engine_activity(EngineActivityRegistry& registry) {
    std::unique_lock lock(registry.core->mutex);
    registry.core->released.wait(lock, [&] { return !registry.core->exclusive; });
    if (registry.core->active != std::numeric_limits<uint64_t>::max()) ++registry.core->active;
    return EngineActivityLease(registry.core);
}

std::optional<ExclusiveEngineActivityLease> try_begin_exclusive_engine_activity(EngineActivityRegistry& registry) {
    std::lock_guard lock(registry.core->mutex);
    if (registry.core->active != 0 || registry.core->exclusive) return std::nullopt;
    registry.core->exclusive = true;
    return ExclusiveEngineActivityLease(registry.core);
}

ExclusiveEngineActivityLease wait_exclusive_engine_activity(EngineActivityRegistry& registry) {
    std::unique_lock lock(registry.core->mutex);
    registry.core->idle.wait(lock, [&] { return registry.core->active == 0 && !registry.core->exclusive; });
    registry.core->exclusive = true;
    return ExclusiveEngineActivityLease(registry.core);
}

}  // namespace vestral::engine_activity
