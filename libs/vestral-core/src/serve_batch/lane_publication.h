#pragma once
// Finding or starting the lane of a key in a family's lane registry. A lane started inside a
// candidate attempt becomes visible to others only when the attempt commits; until then they
// wait for the outcome of its start. A rolled-back attempt retires every lane it used.
//
// Lane handles dropped while a registry lock is held are collected and dropped after it is
// released: a last handle joins the lane's owner thread.
#include <algorithm>
#include <functional>
#include <vector>

#include "execution/cache_journal.h"
#include "execution/native_execution_scope.h"
#include "registry/serve_batch_lane_registry.h"
#include "serve_batch/lane.h"

namespace vestral::serve_batch {

inline constexpr size_t kPublishedLaneCapacity = 4;

template <class Key, class Lane>
using LaneRegistry = registry::ServeBatchLaneRegistry<Key, Lane>;

template <class Lane>
using DroppedLanes = std::vector<std::shared_ptr<Lane>>;

// The published lane of the key, made the most recently used. The cache's lock is held.
template <class Key, class Lane>
std::shared_ptr<Lane> find_serve_batch_lane(typename LaneRegistry<Key, Lane>::LaneCache& cache, const Key& key) {
    auto found = cache.lanes.find(key);
    if (found == cache.lanes.end()) return nullptr;
    std::erase(cache.order, key);
    cache.order.push_back(key);
    return found->second;
}

template <class Key, class Lane>
void unpublish_serve_batch_lane(typename LaneRegistry<Key, Lane>::LaneCache& cache, const Key& key, DroppedLanes<Lane>& dropped) {
    auto found = cache.lanes.find(key);
    if (found == cache.lanes.end()) return;
    dropped.push_back(std::move(found->second));
    cache.lanes.erase(found);
    std::erase(cache.order, key);
}

// Publishes the lane, evicting the least recently used idle lane when the cache is full; false
// when every published lane is in use. The cache's lock is held.
template <class Key, class Lane>
bool publish_serve_batch_lane(typename LaneRegistry<Key, Lane>::LaneCache& cache, const Key& key, std::shared_ptr<Lane> lane,
                              DroppedLanes<Lane>& dropped) {
    unpublish_serve_batch_lane<Key, Lane>(cache, key, dropped);
    while (cache.lanes.size() >= kPublishedLaneCapacity) {
        auto idle = std::ranges::find_if(cache.order, [&](const Key& k) {
            auto found = cache.lanes.find(k);
            return found != cache.lanes.end() && found->second.use_count() == 1;
        });
        if (idle == cache.order.end()) {
            dropped.push_back(std::move(lane));
            return false;
        }
        unpublish_serve_batch_lane<Key, Lane>(cache, Key(*idle), dropped);
    }
    cache.lanes.emplace(key, std::move(lane));
    cache.order.push_back(key);
    return true;
}

template <class Key, class Lane>
void forget_lane_weak_entry(const LaneRegistry<Key, Lane>& registry, const Key& key, const std::shared_ptr<Lane>& lane) {
    auto& directory = *registry.directory();
    auto lock = directory.mutex.lock();
    if (lock.poisoned()) return;
    auto found = directory.lanes.find(key);
    if (found != directory.lanes.end() && found->second.lock() == lane) directory.lanes.erase(found);
}

template <class Key, class Lane>
void forget_serve_batch_lane(const LaneRegistry<Key, Lane>& registry, const Key& key, const std::shared_ptr<Lane>& lane) {
    DroppedLanes<Lane> dropped;
    {
        auto& cache = *registry.cache();
        auto lock = cache.mutex.lock();
        auto found = cache.lanes.find(key);
        if (!lock.poisoned() && found != cache.lanes.end() && found->second == lane) unpublish_serve_batch_lane<Key, Lane>(cache, key, dropped);
    }
    forget_lane_weak_entry(registry, key, lane);
}

template <class Key, class Lane>
void forget_lane_start(const LaneRegistry<Key, Lane>& registry, const Key& key, const std::shared_ptr<registry::LaneStartSlot<Lane>>& slot) {
    auto& pending = *registry.pending();
    auto lock = pending.mutex.lock();
    if (lock.poisoned()) return;
    auto found = pending.starts.find(key);
    if (found != pending.starts.end() && found->second == slot) pending.starts.erase(found);
}

// A lane started by an attempt, on its way to being published or torn down. Whichever of the
// attempt's two actions runs settles it. When neither ever runs (the thread stages nothing), the
// start settles without a lane once both are gone, so no later request waits on it for ever; the
// lane itself then lives as long as its callers hold it.
template <class Key, class Lane>
class PendingLanePublication {
public:
    PendingLanePublication(LaneRegistry<Key, Lane> registry, Key key, std::shared_ptr<Lane> lane,
                           std::shared_ptr<registry::LaneStartSlot<Lane>> slot, uint64_t generation)
        : registry_(std::move(registry)), key_(std::move(key)), lane_(std::move(lane)), slot_(std::move(slot)), generation_(generation) {}
    PendingLanePublication(const PendingLanePublication&) = delete;
    PendingLanePublication& operator=(const PendingLanePublication&) = delete;
    ~PendingLanePublication() { tear_down(false); }

    void commit() {
        if (!lane_) return;
        DroppedLanes<Lane> dropped;
        auto& cache = *registry_.cache();
        auto lock = cache.mutex.lock();
        if (lock.poisoned() || cache.generation != generation_) {
            lock.unlock();
            tear_down(true);
            return;
        }
        if (auto other = find_serve_batch_lane<Key, Lane>(cache, key_); other && other->live()) {
            {
                auto& directory = *registry_.directory();
                auto dir_lock = directory.mutex.lock();
                if (!dir_lock.poisoned()) directory.lanes[key_] = other;
            }
            dropped.push_back(slot_->finish(other));
            forget_lane_start(registry_, key_, slot_);
            lock.unlock();
            dropped.push_back(std::exchange(lane_, nullptr));
            return;
        }
        unpublish_serve_batch_lane<Key, Lane>(cache, key_, dropped);
        (void)publish_serve_batch_lane<Key, Lane>(cache, key_, lane_, dropped);
        {
            auto& directory = *registry_.directory();
            auto dir_lock = directory.mutex.lock();
            if (!dir_lock.poisoned()) std::erase_if(directory.lanes, [](const auto& entry) { return entry.second.expired(); });
        }
        dropped.push_back(slot_->finish(lane_));
        forget_lane_start(registry_, key_, slot_);
        lock.unlock();
        lane_.reset();
    }

    void roll_back() {
        if (!lane_) return;
        forget_serve_batch_lane(registry_, key_, lane_);
        tear_down(true);
    }

private:
    void tear_down(bool stop) {
        if (!lane_) return;
        forget_lane_weak_entry(registry_, key_, lane_);
        if (stop) lane_->stop();
        lane_.reset();
        auto replaced = slot_->finish(nullptr);
        forget_lane_start(registry_, key_, slot_);
    }

    LaneRegistry<Key, Lane> registry_;
    Key key_;
    std::shared_ptr<Lane> lane_;
    std::shared_ptr<registry::LaneStartSlot<Lane>> slot_;
    uint64_t generation_;
};

// Leaves the caller's job token for the lane's engine and gives the lane.
template <class Lane>
std::shared_ptr<Lane> hand_job_token(std::shared_ptr<Lane> lane, execution::ExecutionSlot token) {
    lane->owner_state->put({token.state, token.number});
    return lane;
}

// Retires a lane the attempt reused should the attempt roll back.
template <class Key, class Lane>
void stage_reuse_rollback(const LaneRegistry<Key, Lane>& registry, const Key& key, const std::shared_ptr<Lane>& lane) {
    execution::CacheEntry entry = [registry, key, lane] { forget_serve_batch_lane(registry, key, lane); };
    execution::stage_cache_rollback(entry);
}

inline constexpr std::string_view kNoActivationAttemptMessage = "serve-batch publication requires an active candidate activation attempt";

// The live lane of the key: published, being started by another attempt (waited for), still
// alive outside the cache, or started here by `start` (config) -> expected<shared_ptr<Lane>, string>.
template <class Key, class Lane, class Start>
std::expected<std::shared_ptr<Lane>, ServeBatchError> acquire_serve_batch_lane(const LaneRegistry<Key, Lane>& registry, const Key& key,
                                                                               Start&& start) {
    const auto token = execution::current_job_token_slot();
    if (!token.set()) return std::unexpected(ServeBatchError{ServeBatchError::SpawnFailed{std::string(kNoActivationAttemptMessage)}});
    const ServeBatchError poisoned{ServeBatchError::RegistryPoisoned{}};
    while (true) {
        DroppedLanes<Lane> dropped;
        std::shared_ptr<registry::LaneStartSlot<Lane>> awaited;
        std::shared_ptr<registry::LaneStartSlot<Lane>> created;
        uint64_t generation = 0;
        {
            auto& cache = *registry.cache();
            auto cache_lock = cache.mutex.lock();
            if (cache_lock.poisoned()) return std::unexpected(poisoned);
            if (auto lane = find_serve_batch_lane<Key, Lane>(cache, key)) {
                if (lane->live()) {
                    stage_reuse_rollback(registry, key, lane);
                    return hand_job_token(std::move(lane), token);
                }
                unpublish_serve_batch_lane<Key, Lane>(cache, key, dropped);
                dropped.push_back(std::move(lane));
            }
            auto& pending = *registry.pending();
            auto pending_lock = pending.mutex.lock();
            if (pending_lock.poisoned()) return std::unexpected(poisoned);
            auto started = pending.starts.find(key);
            // The attempt that is starting the lane uses it as it is: waiting would never end.
            if (started != pending.starts.end() && started->second->creator() != token) {
                awaited = started->second;
            } else {
                auto& directory = *registry.directory();
                auto dir_lock = directory.mutex.lock();
                if (dir_lock.poisoned()) return std::unexpected(poisoned);
                std::erase_if(directory.lanes, [](const auto& entry) { return entry.second.expired(); });
                if (auto found = directory.lanes.find(key); found != directory.lanes.end()) {
                    if (auto lane = found->second.lock(); lane && lane->live()) {
                        stage_reuse_rollback(registry, key, lane);
                        return hand_job_token(std::move(lane), token);
                    }
                    directory.lanes.erase(found);
                }
                generation = cache.generation;
                created = std::make_shared<registry::LaneStartSlot<Lane>>(token);
                pending.starts[key] = created;
            }
        }
        if (awaited) {
            if (auto lane = awaited->wait(); lane && lane->live()) return hand_job_token(std::move(lane), token);
            forget_lane_start(registry, key, awaited);
            continue;
        }
        auto lane = start();
        if (!lane) {
            dropped.push_back(created->finish(nullptr));
            forget_lane_start(registry, key, created);
            return std::unexpected(ServeBatchError{ServeBatchError::SpawnFailed{std::move(lane.error())}});
        }
        bool indexed = false;
        {
            auto& directory = *registry.directory();
            auto dir_lock = directory.mutex.lock();
            if (!dir_lock.poisoned()) {
                directory.lanes[key] = *lane;
                indexed = true;
            }
        }
        auto publication = std::make_shared<PendingLanePublication<Key, Lane>>(registry, key, *lane, created, generation);
        if (!indexed) {
            publication->roll_back();
            return std::unexpected(poisoned);
        }
        execution::CacheEntry roll_back = [publication] { publication->roll_back(); };
        execution::stage_cache_rollback(roll_back);
        execution::CacheEntry commit = [publication] { publication->commit(); };
        execution::stage_cache_commit(commit);
        return std::move(*lane);
    }
}

}  // namespace vestral::serve_batch
