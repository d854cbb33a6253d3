#pragma once
// The serve-batch lane registry of one family executor: the lane cache (start order, the lane of
// each engine key, a generation that only grows), a directory of lanes still alive, and the lane
// starts other requests wait for. The lane code finds, starts and publishes lanes; the executor
// resets the registry when it releases its runtimes.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/poisonable_mutex.h"
#include "memory_admission/execution_slot.h"
#include "pools/seeded_key_hash.h"

namespace vestral::registry {

// A lane that one request is starting; the others wait for its outcome.
template <class Worker>
class LaneStartSlot {
public:
    LaneStartSlot() = default;
    // `creator`: the job token of the attempt that starts the lane, which must never wait on it.
    explicit LaneStartSlot(execution::ExecutionSlot creator) : creator_(creator) {}
    execution::ExecutionSlot creator() const { return creator_; }

    // Publishes the outcome (none: finished without a lane) and wakes every waiter. Hands back
    // the lane the slot held before, for the caller to drop once it holds no lock: a last handle
    // shuts its worker down.
    [[nodiscard]] std::shared_ptr<Worker> finish(std::shared_ptr<Worker> lane) {
        std::shared_ptr<Worker> replaced;
        {
            std::lock_guard lock(mutex_);
            replaced = std::exchange(lane_, std::move(lane));
            finished_ = true;
        }
        finished_cv_.notify_all();
        return replaced;
    }

    // Waits until the start finished; none when it finished without a lane.
    std::shared_ptr<Worker> wait() {
        std::unique_lock lock(mutex_);
        finished_cv_.wait(lock, [&] { return finished_; });
        return lane_;
    }

private:
    execution::ExecutionSlot creator_;
    std::mutex mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
    std::shared_ptr<Worker> lane_;
};

// How a reset takes the three locks: nested inside the lane cache's, or one after the other so
// that a poisoned lane cache does not keep the other two from being cleared.
enum class LaneResetLocking : uint8_t { Nested, Sequential };

template <class Key, class Worker>
class ServeBatchLaneRegistry {
public:
    template <class Value>
    using KeyMap = std::unordered_map<Key, Value, pools::SeededKeyHash<Key>>;

    struct LaneCache {
        PoisonableMutex mutex;
        std::deque<Key> order;
        KeyMap<std::shared_ptr<Worker>> lanes;
        uint64_t generation = 0;
    };
    struct LaneDirectory {
        PoisonableMutex mutex;
        KeyMap<std::weak_ptr<Worker>> lanes;
    };
    struct PendingStarts {
        PoisonableMutex mutex;
        KeyMap<std::shared_ptr<LaneStartSlot<Worker>>> starts;
    };

    explicit ServeBatchLaneRegistry(LaneResetLocking locking) : locking_(locking) {}

    const std::shared_ptr<LaneCache>& cache() const { return cache_; }
    const std::shared_ptr<LaneDirectory>& directory() const { return directory_; }
    const std::shared_ptr<PendingStarts>& pending() const { return pending_; }

    // Back to the freshly created state, except the generation, which grows by one. Pending
    // starts finish without a lane. The cache's lane handles are dropped only after every lock
    // is released: a last handle joins its worker's thread, which must not hold up the family's
    // other requests nor deadlock with a worker that touches the registry.
    void reset() {
        std::vector<std::shared_ptr<Worker>> dropped;
        if (locking_ == LaneResetLocking::Nested) {
            auto cache_lock = cache_->mutex.lock();
            if (cache_lock.poisoned()) return;
            clear_cache(dropped);
            clear_directory();
            finish_pending_starts(dropped);
        } else {
            {
                auto cache_lock = cache_->mutex.lock();
                if (!cache_lock.poisoned()) clear_cache(dropped);
            }
            clear_directory();
            finish_pending_starts(dropped);
        }
        dropped.clear();
    }

private:
    void clear_cache(std::vector<std::shared_ptr<Worker>>& dropped) {
        dropped.reserve(cache_->lanes.size());
        for (auto& [key, lane] : cache_->lanes) dropped.push_back(std::move(lane));
        cache_->lanes.clear();
        cache_->order.clear();
        ++cache_->generation;
    }

    void clear_directory() {
        auto lock = directory_->mutex.lock();
        if (!lock.poisoned()) directory_->lanes.clear();
    }

    void finish_pending_starts(std::vector<std::shared_ptr<Worker>>& dropped) {
        auto lock = pending_->mutex.lock();
        if (lock.poisoned()) return;
        for (auto& [key, slot] : pending_->starts) dropped.push_back(slot->finish(nullptr));
        pending_->starts.clear();
    }

    LaneResetLocking locking_;
    std::shared_ptr<LaneCache> cache_ = std::make_shared<LaneCache>();
    std::shared_ptr<LaneDirectory> directory_ = std::make_shared<LaneDirectory>();
    std::shared_ptr<PendingStarts> pending_ = std::make_shared<PendingStarts>();
};

}  // namespace vestral::registry
