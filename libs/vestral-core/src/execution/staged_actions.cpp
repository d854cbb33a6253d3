/*
 * Wraps a rollback hook in a journal entry that shares ownership of it.
 */
#include "execution/staged_actions.h"

namespace vestral::execution {

void stage_actor_call_rollback(const std::shared_ptr<ActorRollbackHook>& hook) {
    CacheEntry entry = [hook] { hook->roll_back(); };
    stage_cache_rollback(entry);
}

}  // namespace vestral::execution
