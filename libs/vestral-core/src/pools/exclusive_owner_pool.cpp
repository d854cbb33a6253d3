/*
 * Decides for each checkout whether it gets an idle owner, a permit to build, a wait or a refusal,
 * and keeps the ledgers behind that choice. A checkout told to build is recorded as the key's
 * builder and must close the build with finish_build even when it failed, or later checkouts of
 * the key stay asleep. A finished checkout goes through stage_return, whose record later runs
 * either the commit or the discard. One mutex guards the ledgers and one condition variable serves
 * all keys, so a sleeper that wakes looks at its key afresh.
 */
#include "pools/exclusive_owner_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "common/checked_math.h"

namespace vestral::pools {

ThreadToken this_thread_token() {
    // Relaxed order is enough because only the uniqueness of the number matters; no other data is
    // published through the counter.
    static std::atomic<ThreadToken> next{1};
    thread_local const ThreadToken token = next.fetch_add(1, std::memory_order_relaxed);
    return token;
}

ExclusiveOwnerPoolCore::ExclusiveOwnerPoolCore(ExclusiveOwnerPoolConfig config) : config_(config) {
    // With zero permits no build could start and no owner could exist, so a checkout would sleep
    // with nothing to wake it.
    VESTRAL_ASSERT(config.instance_permits_per_key >= 1, "exclusive owner pool requires at least one instance permit per key");
}

ExclusiveOwnerPoolCore::~ExclusiveOwnerPoolCore() = default;

// Tries in turn an idle owner, the build under way, a free permit and a wait. A start with neither
// owner nor failure obliges the caller to build and then call finish_build.
auto ExclusiveOwnerPoolCore::begin_checkout(const ErasedPoolKey& key) -> Start {
    auto same_key = [&](const void* staged) { return *static_cast<const ErasedPoolKey*>(staged) == key; };
    auto failed = [](std::string_view text) { return Start{nullptr, 0, PoolCheckoutFailure{false, std::string(text)}}; };
    auto self_wait = [&] {
        return Start{nullptr, 0, PoolCheckoutFailure{true, fmt::format("{} (key {})", kPoolSelfWait, key.content_id())}};
    };
    const ThreadToken self = this_thread_token();
    // Called with the lock held, so waiting_ changes under it; the wait gives the lock up while
    // asleep and takes it back before the count goes down.
    auto sleep = [this](PoisonableMutex::Guard& guard) {
        ++waiting_;
        const bool poisoned = guard.wait(state_changed_);
        --waiting_;
        return poisoned;
    };
    // Each wake-up starts over from the lookup: the wait released the lock, so the entry may be
    // gone, and another thread may have taken the owner or permit first.
    for (;;) {
        auto guard = mutex_.lock();
        if (guard.poisoned()) return failed(kPoolLockPoisoned);
        // A new entry starts at the pool's current generation, so an owner built under it stays
        // returnable until the next clear or release that covers the key.
        Entry& entry = entries_.try_emplace(key, Entry{{}, generation_}).first->second;
        if (!entry.idle.empty()) {
            IdleOwner taken = std::move(entry.idle.back());
            entry.idle.pop_back();
            // The order record goes with its owner, so the eviction order lists only owners that
            // are still idle. instances stays as it is, because an idle owner already counts as
            // one.
            std::erase_if(idle_order_, [&](const IdleOrderRecord& r) { return r.idle_id == taken.idle_id && r.key == key; });
            lower(idle_owner_count_, 1);
            lower(idle_bytes_, taken.owner->retained_bytes());
            entry.holders.push_back(self);
            const std::uint64_t generation = entry.generation;
            guard.unlock();
            return {std::move(taken.owner), generation, std::nullopt};
        }
        if (entry.builder) {
            // A quote or build step of this thread that checks the key out again would wait for itself.
            if (*entry.builder == self) return self_wait();
            if (sleep(guard)) return failed(kPoolBuildWaitPoisoned);
            continue;
        }
        // The permit and the builder mark are taken in one locked step, before the build runs, so
        // a second checkout of the key sees both. Only one build per key runs at a time, even when
        // more permits are free.
        if (entry.instances < config_.instance_permits_per_key) {
            ++entry.instances;
            entry.builder = self;
            return {nullptr, entry.generation, std::nullopt};
        }
        // Every permit is out. An owner this thread holds, or has staged in its journal, cannot
        // come back while it waits, nor can those of threads that wait here: when such owners
        // hold every permit, this thread refuses instead of waiting, and its own owners go back
        // as its work unwinds.
        const std::uint64_t mine = held_by(entry, self) + staged_returns_on_thread(this, same_key);
        // With 2 permits, threads A and B hold one owner each and both ask again. A sees 0 + 1 >=
        // 2 fail and sleeps, leaving held_by_waiters at 1; B then sees 1 + 1 >= 2 and refuses, so
        // the two do not wait for each other.
        if (mine != 0 && entry.held_by_waiters + mine >= entry.instances) return self_wait();
        entry.held_by_waiters += mine;
        const bool poisoned = sleep(guard);
        // The entry is looked up again because it may have been erased during the sleep, which
        // would leave the earlier reference dangling.
        if (auto it = entries_.find(key); it != entries_.end()) lower(it->second.held_by_waiters, mine);
        if (poisoned) return failed(kPoolPermitWaitPoisoned);
    }
}

std::optional<std::string_view> ExclusiveOwnerPoolCore::make_room_for_build(std::uint64_t quoted) {
    // An owner that could not be kept idle anyway needs no room, so nothing is evicted for it. No
    // text means success here too.
    if (config_.max_idle_owners == 0 || quoted > config_.idle_byte_limit) return std::nullopt;
    std::vector<OwnerBox> evicted;
    auto guard = mutex_.lock();
    if (guard.poisoned()) return kPoolLockPoisoned;
    // This only evicts and reserves nothing; other owners may fill the room during the build, so
    // commit_pending_return makes room again.
    make_idle_room(quoted, evicted);
    remove_empty_entries();
    guard.unlock();
    return std::nullopt;
}

// Ends the build that begin_checkout opened, whether it made an owner or not. On a poisoned lock
// the ledgers are left alone and the owner stays with the caller.
auto ExclusiveOwnerPoolCore::finish_build(const ErasedPoolKey& key, std::uint64_t build_generation, std::uint64_t quoted,
                                          const OwnerBox& built) -> Finish {
    auto guard = mutex_.lock();
    // Checkouts waiting for this build wake to its end, or to the poisoned lock they then report.
    state_changed_.notify_all();
    if (guard.poisoned()) return {true, false};
    auto it = entries_.find(key);
    if (it != entries_.end()) it->second.builder.reset();
    if (built) {
        if (it != entries_.end()) it->second.holders.push_back(this_thread_token());
        // The owner is lent out in either case; this only settles whether it may become idle
        // later. With a limit of 100, a quote of 80 and 120 bytes really retained, it serves this
        // checkout and is discarded on return. A clear during the build has the same effect
        // through the generation.
        const bool returnable = it != entries_.end() && it->second.generation == build_generation &&
                                config_.max_idle_owners != 0 && quoted <= config_.idle_byte_limit &&
                                built->retained_bytes() <= config_.idle_byte_limit;
        return {false, returnable};
    }
    // A failed build gives back the permit taken in begin_checkout.
    if (it != entries_.end()) lower(it->second.instances, 1);
    remove_empty_entries();
    return {false, false};
}

bool ExclusiveOwnerPoolCore::idle_room_needed(std::uint64_t bytes) const {
    if (idle_owner_count_ >= config_.max_idle_owners) return true;
    auto sum = checked_add(idle_bytes_, bytes);
    // A sum that overflows counts as over the limit. With a limit of 100 and 70 bytes idle, 40
    // more need room; once an owner of 30 is evicted, 40 + 40 fits.
    return !sum || *sum > config_.idle_byte_limit;
}

// The caller holds the lock and must let evicted go out of scope after releasing it, since that is
// where the owners are destroyed. Entries left without instances stay in the map for
// remove_empty_entries, so a caller's iterator into entries_ remains valid.
void ExclusiveOwnerPoolCore::make_idle_room(std::uint64_t bytes, std::vector<OwnerBox>& evicted) {
    while (idle_room_needed(bytes) && !idle_order_.empty()) {
        IdleOrderRecord record = std::move(idle_order_.front());
        idle_order_.erase(idle_order_.begin());
        auto it = entries_.find(record.key);
        if (it == entries_.end()) continue;
        auto& idle = it->second.idle;
        auto owner = std::find_if(idle.begin(), idle.end(), [&](const IdleOwner& o) { return o.idle_id == record.idle_id; });
        if (owner == idle.end()) continue;
        lower(idle_owner_count_, 1);
        // The size must be read before the box is moved out two lines below, which leaves the
        // pointer null.
        lower(idle_bytes_, owner->owner->retained_bytes());
        lower(it->second.instances, 1);
        evicted.push_back(std::move(owner->owner));
        idle.erase(owner);
    }
}

void ExclusiveOwnerPoolCore::remove_empty_entries() {
    // An entry with no instances has no owner out, so its generation is no longer needed for
    // comparison.
    std::erase_if(entries_, [](const auto& item) { return item.second.instances == 0 && !item.second.builder; });
}

void ExclusiveOwnerPoolCore::drop_holder(const ErasedPoolKey& key, ThreadToken holder) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    auto& holders = it->second.holders;
    // Removes one token only, since a thread appears once per checkout: dropping 3 from {3, 5, 3}
    // leaves {5, 3}.
    if (auto found = std::find(holders.begin(), holders.end(), holder); found != holders.end()) holders.erase(found);
}

std::uint64_t ExclusiveOwnerPoolCore::held_by(const Entry& entry, ThreadToken thread) {
    return static_cast<std::uint64_t>(std::count(entry.holders.begin(), entry.holders.end(), thread));
}

void ExclusiveOwnerPoolCore::forget_holder(const ErasedPoolKey& key, ThreadToken holder) {
    auto guard = mutex_.lock();
    if (!guard.poisoned()) drop_holder(key, holder);
}

void ExclusiveOwnerPoolCore::commit_pending_return(const ErasedPoolKey& key, std::uint64_t generation, bool returnable,
                                                   OwnerBox owner) {
    // Declared outside the locked block so that refused and evicted owners are destroyed after the
    // unlock and the wake-up.
    std::vector<OwnerBox> drops;
    {
        auto guard = mutex_.lock();
        if (guard.poisoned()) {
            drops.push_back(std::move(owner));
        } else {
            auto it = entries_.find(key);
            const std::uint64_t bytes = owner->retained_bytes();
            // Checked anew at return time, because the key may have been cleared, the worker may
            // have ended or the size may have grown since the checkout began.
            const bool keep = it != entries_.end() && it->second.generation == generation && returnable &&
                              owner->is_alive() && config_.max_idle_owners != 0 && bytes <= config_.idle_byte_limit;
            if (keep) {
                // Room is made before the owner joins the idle list, so it cannot be evicted by
                // its own return.
                make_idle_room(bytes, drops);
                const std::uint64_t idle_id = next_idle_id_;
                next_idle_id_ = next_nonzero(next_idle_id_);
                it->second.idle.push_back({std::move(owner), idle_id});
                idle_order_.push_back({key, idle_id});
                ++idle_owner_count_;
                auto sum = checked_add(idle_bytes_, bytes);
                VESTRAL_ASSERT(sum.has_value(), "idle byte limit proves sum fits");
                idle_bytes_ = *sum;
            } else {
                // Only a dropped owner gives its instance back; a kept one goes on using its
                // permit while idle.
                if (it != entries_.end()) lower(it->second.instances, 1);
                drops.push_back(std::move(owner));
            }
            remove_empty_entries();
        }
    }
    // All sleepers are woken because they share one condition variable across keys, and an
    // eviction above may have freed a permit of another key.
    state_changed_.notify_all();
}

void ExclusiveOwnerPoolCore::discard_checked_out_owner(const ErasedPoolKey& key, OwnerBox owner) {
    {
        auto guard = mutex_.lock();
        if (!guard.poisoned()) {
            auto it = entries_.find(key);
            if (it != entries_.end()) lower(it->second.instances, 1);
            remove_empty_entries();
        }
    }
    state_changed_.notify_all();
    OwnerBox dropped = std::move(owner);  // after the wake-up, outside the lock
}

void ExclusiveOwnerPoolCore::clear() {
    std::vector<OwnerBox> drops;
    {
        auto guard = mutex_.lock();
        if (guard.poisoned()) return;
        const std::uint64_t generation = next_generation();
        for (auto& [key, entry] : entries_) {
            entry.generation = generation;
            // Owners still out keep their permits: with 3 instances of which 2 are idle, 1 remains
            // until that owner comes back under its old generation and is discarded.
            lower(entry.instances, entry.idle.size());
            for (auto& idle : entry.idle) drops.push_back(std::move(idle.owner));
            entry.idle.clear();
        }
        remove_empty_entries();
        idle_order_.clear();
        idle_owner_count_ = 0;
        idle_bytes_ = 0;
    }
    // The owners are destroyed outside the lock but before the wake-up, so sleepers woken here
    // build only after the old ones are gone.
    drops.clear();
    state_changed_.notify_all();
}

void ExclusiveOwnerPoolCore::release_content_owners(std::string_view content_id) {
    std::vector<OwnerBox> drops;
    {
        auto guard = mutex_.lock();
        if (guard.poisoned()) return;
        // Holds copies of the keys, because the order list is filtered by them after
        // remove_empty_entries may have erased their entries.
        std::vector<ErasedPoolKey> released;
        for (const auto& [key, entry] : entries_)
            if (key.content_id() == content_id) released.push_back(key);
        for (const ErasedPoolKey& key : released) {
            Entry& entry = entries_.find(key)->second;
            entry.generation = next_generation();
            VESTRAL_ASSERT(entry.instances >= entry.idle.size(), "idle owners are included in the per-key instance ledger");
            entry.instances -= entry.idle.size();
            for (auto& idle : entry.idle) drops.push_back(std::move(idle.owner));
            entry.idle.clear();
        }
        remove_empty_entries();
        std::erase_if(idle_order_, [&](const IdleOrderRecord& record) {
            return std::find(released.begin(), released.end(), record.key) != released.end();
        });
        // The totals are counted afresh from the owners that remain, instead of being lowered one
        // by one as in an eviction.
        std::uint64_t count = 0, bytes = 0;
        for (const auto& [key, entry] : entries_) {
            count += entry.idle.size();
            for (const auto& idle : entry.idle) {
                auto sum = checked_add(bytes, idle.owner->retained_bytes());
                VESTRAL_ASSERT(sum.has_value(), "idle owner byte ledger cannot overflow its configured limit");
                bytes = *sum;
            }
        }
        idle_owner_count_ = count;
        idle_bytes_ = bytes;
    }
    drops.clear();
    state_changed_.notify_all();
}

std::optional<std::uint64_t> ExclusiveOwnerPoolCore::idle_owner_count() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::nullopt;
    return idle_owner_count_;
}

std::optional<std::uint64_t> ExclusiveOwnerPoolCore::idle_bytes() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::nullopt;
    return idle_bytes_;
}

std::optional<std::uint64_t> ExclusiveOwnerPoolCore::waiting_checkouts() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::nullopt;
    return waiting_;
}

std::optional<std::uint64_t> ExclusiveOwnerPoolCore::instances(const ErasedPoolKey& key) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::nullopt;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // Counts idle owners, owners out and a build under way together.
    return it->second.instances;
}

std::optional<std::uint64_t> ExclusiveOwnerPoolCore::idle_owners_of(const ErasedPoolKey& key) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::nullopt;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.idle.size();
}

std::optional<std::uint64_t> ExclusiveOwnerPoolCore::held_by_this_thread(const ErasedPoolKey& key) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::nullopt;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // Owners already staged for return are not included, as stage_return has removed their holder.
    return held_by(it->second, this_thread_token());
}

// The owner goes to the thread's cache journal as a pending return: run, it checks the owner in;
// dropped unrun, it discards the owner. While it waits in a journal it is marked on this thread.
void ExclusiveOwnerPoolCore::stage_return(const ErasedPoolKey& key, std::uint64_t generation, bool returnable,
                                          OwnerBox owner, std::optional<ThreadToken> holder) {
    if (holder) forget_holder(key, *holder);  // from here the journal's mark counts it, on this thread
    // The mark keeps the address of key, so key must be declared before it and the record must not
    // move; make_shared builds it in place.
    struct ReturnRecord {
        ReturnRecord(ErasedPoolKey k, std::shared_ptr<ExclusiveOwnerPoolCore> p, std::uint64_t g, bool r)
            : key(std::move(k)), pool(std::move(p)), generation(g), returnable(r), mark(pool.get(), &key) {}
        ErasedPoolKey key;
        std::shared_ptr<ExclusiveOwnerPoolCore> pool;
        std::uint64_t generation;
        bool returnable;
        StagedReturnMark mark;
    };
    // Both callbacks share this record, which keeps the pool alive and the mark in place until the
    // pending return lets go of them. shared_from_this requires that the pool itself is owned by a
    // shared_ptr.
    auto record = std::make_shared<ReturnRecord>(key, shared_from_this(), generation, returnable);
    execution::stage_pending_return(execution::PendingReturn<OwnerBox>(
        std::move(owner),
        [record](OwnerBox checked_in) {
            record->pool->commit_pending_return(record->key, record->generation, record->returnable, std::move(checked_in));
        },
        [record](OwnerBox discarded) { record->pool->discard_checked_out_owner(record->key, std::move(discarded)); }));
}

}  // namespace vestral::pools
