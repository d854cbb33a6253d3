#pragma once
// What goes into the cache journal: an owner's pending return to its pool, and the undo step of
// an actor call made inside an attempt.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/assert.h"
#include "execution/cache_journal.h"

namespace vestral::execution {

// A checked-out owner on its way back to its pool. Running it checks the owner in; destroying
// it unrun discards the owner. Exactly one of the two happens.
template <class Owner>
class PendingReturn {
public:
    using Hook = std::move_only_function<void(Owner)>;
    PendingReturn(Owner owner, Hook check_in, Hook discard)
        : owner_(std::move(owner)), check_in_(std::move(check_in)), discard_(std::move(discard)) {}
    PendingReturn(PendingReturn&& other) noexcept
        : owner_(std::exchange(other.owner_, std::nullopt)),
          check_in_(std::move(other.check_in_)),
          discard_(std::move(other.discard_)) {}
    PendingReturn& operator=(PendingReturn&&) = delete;
    ~PendingReturn() {
        if (owner_) discard_(take_owner());
    }

    void operator()() {
        VESTRAL_ASSERT(owner_.has_value(), "pending return owns its runtime");
        check_in_(take_owner());
    }

private:
    Owner take_owner() {
        Owner owner = std::move(*owner_);
        owner_.reset();
        return owner;
    }
    std::optional<Owner> owner_;
    Hook check_in_;
    Hook discard_;
};

// Hands the pending return to the thread's journal (or checks it in, or discards it).
template <class Owner>
void stage_pending_return(PendingReturn<Owner> pending) {
    CacheEntry entry = std::move(pending);
    stage_cache_commit(entry);
}

// Undoes what an actor's calls did inside an attempt that aborts.
class ActorRollbackHook {
public:
    virtual ~ActorRollbackHook() = default;
    virtual void roll_back() = 0;
};

// Stages one call of the hook as a cache rollback; without a journal it is released unrun.
void stage_actor_call_rollback(const std::shared_ptr<ActorRollbackHook>& hook);

}  // namespace vestral::execution
