#pragma once
// The exclusive owner pool lends prepared runtimes ("owners") to one caller at a time under a
// key. A checkout reuses the key's most recently returned idle owner, waits for the key's build
// under way, builds a new owner while the key has a free instance permit, or waits until the
// key's owners change. Builds and owner drops happen outside the pool lock. Idle owners are held
// within a pool-wide count and byte limit, evicting the owner idle longest first. A checkout ends
// when its guard is dropped: the owner travels back through the thread's cache journal, so an
// owner used by work that is rolled back is discarded instead of being lent again.
#include <algorithm>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/checked_math.h"
#include "common/panic_payload.h"
#include "common/poisonable_mutex.h"
#include "execution/staged_actions.h"
#include "pools/seeded_key_hash.h"
#include "pools/staged_return_marks.h"

namespace vestral::pools {

inline constexpr std::string_view kPoolLockPoisoned = "exclusive owner pool lock poisoned";
inline constexpr std::string_view kPoolBuildWaitPoisoned = "exclusive owner pool build wait poisoned";
inline constexpr std::string_view kPoolPermitWaitPoisoned = "exclusive owner pool permit wait poisoned";
inline constexpr std::string_view kPoolBuildPanicked = "exclusive owner build panicked: ";
inline constexpr std::string_view kPoolSelfWait =
    "exclusive owner pool checkout would wait for an owner this thread has not returned";

struct ExclusiveOwnerPoolConfig {
    std::uint64_t max_idle_owners = 0;           // 0: no owner is ever kept idle
    std::uint64_t idle_byte_limit = 0;           // most retained bytes of idle owners, summed
    std::uint64_t instance_permits_per_key = 1;  // most owners of one key alive at once
};

// What the pool reads of an owner: the bytes it keeps while it exists, and whether its worker runs.
template <class Owner>
concept PoolOwner = std::movable<Owner> && requires(const Owner& owner) {
    { owner.retained_bytes() } -> std::convertible_to<std::uint64_t>;
    { owner.is_alive() } -> std::convertible_to<bool>;
};

// A quote states the bytes the owner it prices will retain.
template <class Quote>
std::uint64_t quoted_retained_bytes(const Quote& quote) {
    return quote.retained_bytes;
}

template <class Key, PoolOwner Owner>
class ExclusiveOwnerPool;

template <class Key, PoolOwner Owner>
using AdmittedExclusiveObjectPool = std::shared_ptr<ExclusiveOwnerPool<Key, Owner>>;

// The guard of one checkout. Dropping it ends the checkout.
template <class Key, PoolOwner Owner>
class ExclusiveOwnerCheckout {
public:
    ExclusiveOwnerCheckout(Key key, AdmittedExclusiveObjectPool<Key, Owner> pool, std::uint64_t generation, Owner owner,
                           bool returnable)
        : key_(std::move(key)), pool_(std::move(pool)), generation_(generation), owner_(std::move(owner)),
          returnable_(returnable) {}
    ExclusiveOwnerCheckout(ExclusiveOwnerCheckout&& other) noexcept
        : key_(std::move(other.key_)), pool_(std::move(other.pool_)), generation_(other.generation_),
          owner_(std::exchange(other.owner_, std::nullopt)), returnable_(other.returnable_) {}
    ExclusiveOwnerCheckout& operator=(ExclusiveOwnerCheckout&&) = delete;
    ~ExclusiveOwnerCheckout() { drop_exclusive_owner_checkout(); }

    Owner& owner() {
        VESTRAL_ASSERT(owner_.has_value(), "exclusive owner checkout must contain an owner");
        return *owner_;
    }
    const Key& key() const { return key_; }
    std::uint64_t generation() const { return generation_; }
    bool returnable() const { return returnable_; }

private:
    void drop_exclusive_owner_checkout();

    Key key_;
    AdmittedExclusiveObjectPool<Key, Owner> pool_;
    std::uint64_t generation_;
    std::optional<Owner> owner_;
    bool returnable_;
};

template <class Key, PoolOwner Owner>
class ExclusiveOwnerPool : public std::enable_shared_from_this<ExclusiveOwnerPool<Key, Owner>> {
public:
    explicit ExclusiveOwnerPool(ExclusiveOwnerPoolConfig config) : config_(config) {
        VESTRAL_ASSERT(config.instance_permits_per_key >= 1,
                       "exclusive owner pool requires at least one instance permit per key");
    }
    ExclusiveOwnerPool(const ExclusiveOwnerPool&) = delete;
    ExclusiveOwnerPool& operator=(const ExclusiveOwnerPool&) = delete;

    const ExclusiveOwnerPoolConfig& config() const { return config_; }

    // `quote_step()` gives std::expected<Quote, Error>, `build_step(Quote)` gives
    // std::expected<Owner, Error>; `map_failure(text)` makes the caller's Error of a pool failure.
    template <class QuoteStep, class BuildStep, class MapFailure>
    auto checkout(Key key, QuoteStep quote_step, BuildStep build_step, MapFailure map_failure)
        -> std::expected<ExclusiveOwnerCheckout<Key, Owner>, std::invoke_result_t<MapFailure&, std::string>>;

    // The end of a checkout whose pending return ran: back to idle when it may be kept, else discarded.
    void commit_pending_return(const Key& key, std::uint64_t generation, bool returnable, Owner owner);
    // The end of a checkout whose pending return was dropped unrun: the owner's instance is given back.
    void discard_checked_out_owner(const Key& key, Owner owner);
    // Drops every idle owner; owners out now are discarded when they come back.
    void clear();
    // Drops the idle owners of every key carrying the content id and retires those keys' generation.
    void release_content_owners(std::string_view content_id);

    // Read-only views of the ledgers (none when the lock is poisoned or the key has no entry).
    std::optional<std::uint64_t> idle_owner_count();
    std::optional<std::uint64_t> idle_bytes();
    std::optional<std::uint64_t> instances(const Key& key);
    std::optional<std::uint64_t> idle_owners_of(const Key& key);

private:
    struct IdleOwner {
        Owner owner;
        std::uint64_t idle_id;
    };
    struct IdleOrderRecord {
        Key key;
        std::uint64_t idle_id;
    };
    struct Entry {
        std::vector<IdleOwner> idle;
        std::uint64_t generation;
        std::uint64_t instances = 0;
        bool building = false;
    };

    static std::uint64_t next_nonzero(std::uint64_t value) { return value == UINT64_MAX ? 1 : value + 1; }
    // Clears and releases each retire to the next value of this one counter, so the generation
    // they set can never equal one an owner still out was checked out under.
    std::uint64_t next_generation() { return generation_ = next_nonzero(generation_); }
    static void lower(std::uint64_t& value, std::uint64_t by) { value = value > by ? value - by : 0; }
    void make_idle_room(std::uint64_t bytes, std::vector<Owner>& evicted);
    void remove_empty_entries();
    bool idle_room_needed(std::uint64_t bytes) const;

    const ExclusiveOwnerPoolConfig config_;
    PoisonableMutex mutex_;
    std::condition_variable state_changed_;
    // Few idle owners are kept: vectors hold them with far less code than deques.
    std::vector<IdleOrderRecord> idle_order_;  // oldest first
    std::unordered_map<Key, Entry, SeededKeyHash<Key>> entries_;
    std::uint64_t idle_owner_count_ = 0;
    std::uint64_t idle_bytes_ = 0;
    std::uint64_t next_idle_id_ = 1;
    std::uint64_t generation_ = 1;  // new entries start at it
};

template <class Key, PoolOwner Owner>
AdmittedExclusiveObjectPool<Key, Owner> new_exclusive_owner_pool(ExclusiveOwnerPoolConfig config) {
    return std::make_shared<ExclusiveOwnerPool<Key, Owner>>(config);
}

template <class Key, PoolOwner Owner, class QuoteStep, class BuildStep, class MapFailure>
auto checkout_exclusive_owner(const AdmittedExclusiveObjectPool<Key, Owner>& pool, Key key, QuoteStep quote_step,
                              BuildStep build_step, MapFailure map_failure) {
    return pool->checkout(std::move(key), std::move(quote_step), std::move(build_step), std::move(map_failure));
}

template <class Key, PoolOwner Owner>
void clear_exclusive_owner_pool(const AdmittedExclusiveObjectPool<Key, Owner>& pool) {
    pool->clear();
}

template <class Key, PoolOwner Owner>
void release_content_owners(const AdmittedExclusiveObjectPool<Key, Owner>& pool, std::string_view content_id) {
    pool->release_content_owners(content_id);
}

// ---- implementation ----

template <class Key, PoolOwner Owner>
template <class QuoteStep, class BuildStep, class MapFailure>
auto ExclusiveOwnerPool<Key, Owner>::checkout(Key key, QuoteStep quote_step, BuildStep build_step, MapFailure map_failure)
    -> std::expected<ExclusiveOwnerCheckout<Key, Owner>, std::invoke_result_t<MapFailure&, std::string>> {
    using Error = std::invoke_result_t<MapFailure&, std::string>;
    using Result = std::expected<ExclusiveOwnerCheckout<Key, Owner>, Error>;
    auto fail = [&](std::string_view text) -> Result { return std::unexpected(map_failure(std::string(text))); };
    auto same_key = [&](const void* staged) { return *static_cast<const Key*>(staged) == key; };

    std::uint64_t build_generation = 0;
    for (;;) {
        auto guard = mutex_.lock();
        if (guard.poisoned()) return fail(kPoolLockPoisoned);
        Entry& entry = entries_.try_emplace(key, Entry{{}, generation_}).first->second;
        if (!entry.idle.empty()) {
            IdleOwner taken = std::move(entry.idle.back());
            entry.idle.pop_back();
            std::erase_if(idle_order_, [&](const IdleOrderRecord& r) { return r.idle_id == taken.idle_id && r.key == key; });
            lower(idle_owner_count_, 1);
            lower(idle_bytes_, taken.owner.retained_bytes());
            const std::uint64_t generation = entry.generation;
            guard.unlock();
            return ExclusiveOwnerCheckout<Key, Owner>(std::move(key), this->shared_from_this(), generation,
                                                      std::move(taken.owner), true);
        }
        if (entry.building) {
            if (guard.wait(state_changed_)) return fail(kPoolBuildWaitPoisoned);
            continue;
        }
        if (entry.instances < config_.instance_permits_per_key) {
            ++entry.instances;
            entry.building = true;
            build_generation = entry.generation;
            break;
        }
        // Every permit is out and one of them waits in this thread's own journal: no other
        // thread can give it back.
        if (thread_holds_staged_return(this, same_key)) return fail(kPoolSelfWait);
        if (guard.wait(state_changed_)) return fail(kPoolPermitWaitPoisoned);
    }

    std::optional<Owner> built;
    std::optional<Error> error;
    std::optional<std::string> panic_text;
    std::uint64_t quoted = 0;
    try {
        auto quote = std::move(quote_step)();
        if (!quote) {
            error.emplace(std::move(quote.error()));
        } else {
            quoted = quoted_retained_bytes(*quote);
            if (config_.max_idle_owners != 0 && quoted <= config_.idle_byte_limit) {
                std::vector<Owner> evicted;
                auto guard = mutex_.lock();
                if (guard.poisoned()) {
                    error.emplace(map_failure(std::string(kPoolLockPoisoned)));
                } else {
                    make_idle_room(quoted, evicted);
                    remove_empty_entries();
                }
                guard.unlock();
            }
            if (!error) {
                auto owner = std::move(build_step)(std::move(*quote));
                if (owner)
                    built.emplace(std::move(*owner));
                else
                    error.emplace(std::move(owner.error()));
            }
        }
    } catch (...) {
        panic_text = panic_payload_message(std::current_exception());
    }

    auto guard = mutex_.lock();
    if (guard.poisoned()) {
        guard.unlock();
        return fail(kPoolLockPoisoned);  // an owner built is dropped with `built`
    }
    auto it = entries_.find(key);
    if (it != entries_.end()) it->second.building = false;
    state_changed_.notify_all();
    if (built) {
        const bool returnable = it != entries_.end() && it->second.generation == build_generation &&
                                config_.max_idle_owners != 0 && quoted <= config_.idle_byte_limit &&
                                built->retained_bytes() <= config_.idle_byte_limit;
        guard.unlock();
        return ExclusiveOwnerCheckout<Key, Owner>(std::move(key), this->shared_from_this(), build_generation,
                                                  std::move(*built), returnable);
    }
    if (it != entries_.end()) lower(it->second.instances, 1);
    remove_empty_entries();
    guard.unlock();
    if (error) return std::unexpected(std::move(*error));
    return fail(std::string(kPoolBuildPanicked) + *panic_text);
}

template <class Key, PoolOwner Owner>
bool ExclusiveOwnerPool<Key, Owner>::idle_room_needed(std::uint64_t bytes) const {
    if (idle_owner_count_ >= config_.max_idle_owners) return true;
    auto sum = checked_add(idle_bytes_, bytes);
    return !sum || *sum > config_.idle_byte_limit;
}

template <class Key, PoolOwner Owner>
void ExclusiveOwnerPool<Key, Owner>::make_idle_room(std::uint64_t bytes, std::vector<Owner>& evicted) {
    while (idle_room_needed(bytes) && !idle_order_.empty()) {
        IdleOrderRecord record = std::move(idle_order_.front());
        idle_order_.erase(idle_order_.begin());
        auto it = entries_.find(record.key);
        if (it == entries_.end()) continue;
        auto& idle = it->second.idle;
        auto owner = std::find_if(idle.begin(), idle.end(), [&](const IdleOwner& o) { return o.idle_id == record.idle_id; });
        if (owner == idle.end()) continue;
        lower(idle_owner_count_, 1);
        lower(idle_bytes_, owner->owner.retained_bytes());
        lower(it->second.instances, 1);
        evicted.push_back(std::move(owner->owner));
        idle.erase(owner);
    }
}

template <class Key, PoolOwner Owner>
void ExclusiveOwnerPool<Key, Owner>::remove_empty_entries() {
    std::erase_if(entries_, [](const auto& item) { return item.second.instances == 0 && !item.second.building; });
}

template <class Key, PoolOwner Owner>
void ExclusiveOwnerPool<Key, Owner>::commit_pending_return(const Key& key, std::uint64_t generation, bool returnable,
                                                            Owner owner) {
    std::vector<Owner> drops;
    {
        auto guard = mutex_.lock();
        if (guard.poisoned()) {
            drops.push_back(std::move(owner));
        } else {
            auto it = entries_.find(key);
            const std::uint64_t bytes = owner.retained_bytes();
            const bool keep = it != entries_.end() && it->second.generation == generation && returnable &&
                              owner.is_alive() && config_.max_idle_owners != 0 && bytes <= config_.idle_byte_limit;
            if (keep) {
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
                if (it != entries_.end()) lower(it->second.instances, 1);
                drops.push_back(std::move(owner));
            }
            remove_empty_entries();
        }
    }
    state_changed_.notify_all();
}

template <class Key, PoolOwner Owner>
void ExclusiveOwnerPool<Key, Owner>::discard_checked_out_owner(const Key& key, Owner owner) {
    {
        auto guard = mutex_.lock();
        if (!guard.poisoned()) {
            auto it = entries_.find(key);
            if (it != entries_.end()) lower(it->second.instances, 1);
            remove_empty_entries();
        }
    }
    state_changed_.notify_all();
    Owner dropped = std::move(owner);  // after the wake-up, outside the lock
}

template <class Key, PoolOwner Owner>
void ExclusiveOwnerPool<Key, Owner>::clear() {
    std::vector<Owner> drops;
    {
        auto guard = mutex_.lock();
        if (guard.poisoned()) return;
        const std::uint64_t generation = next_generation();
        for (auto& [key, entry] : entries_) {
            entry.generation = generation;
            lower(entry.instances, entry.idle.size());
            for (auto& idle : entry.idle) drops.push_back(std::move(idle.owner));
            entry.idle.clear();
        }
        remove_empty_entries();
        idle_order_.clear();
        idle_owner_count_ = 0;
        idle_bytes_ = 0;
    }
    drops.clear();
    state_changed_.notify_all();
}

template <class Key, PoolOwner Owner>
void ExclusiveOwnerPool<Key, Owner>::release_content_owners(std::string_view content_id) {
    std::vector<Owner> drops;
    {
        auto guard = mutex_.lock();
        if (guard.poisoned()) return;
        std::vector<Key> released;
        for (const auto& [key, entry] : entries_)
            if (key_content_id(key) == content_id) released.push_back(key);
        for (const Key& key : released) {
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
        std::uint64_t count = 0, bytes = 0;
        for (const auto& [key, entry] : entries_) {
            count += entry.idle.size();
            for (const auto& idle : entry.idle) {
                auto sum = checked_add(bytes, idle.owner.retained_bytes());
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

template <class Key, PoolOwner Owner>
std::optional<std::uint64_t> ExclusiveOwnerPool<Key, Owner>::idle_owner_count() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::nullopt;
    return idle_owner_count_;
}

template <class Key, PoolOwner Owner>
std::optional<std::uint64_t> ExclusiveOwnerPool<Key, Owner>::idle_bytes() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::nullopt;
    return idle_bytes_;
}

template <class Key, PoolOwner Owner>
std::optional<std::uint64_t> ExclusiveOwnerPool<Key, Owner>::instances(const Key& key) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::nullopt;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.instances;
}

template <class Key, PoolOwner Owner>
std::optional<std::uint64_t> ExclusiveOwnerPool<Key, Owner>::idle_owners_of(const Key& key) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::nullopt;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.idle.size();
}

// The guard's owner goes to the thread's cache journal as a pending return: run, it checks the
// owner in; dropped unrun, it discards the owner. While it waits in a journal it is marked on
// this thread.
template <class Key, PoolOwner Owner>
void ExclusiveOwnerCheckout<Key, Owner>::drop_exclusive_owner_checkout() {
    if (!owner_) return;
    struct ReturnRecord {
        ReturnRecord(Key k, AdmittedExclusiveObjectPool<Key, Owner> p, std::uint64_t g, bool r)
            : key(std::move(k)), pool(std::move(p)), generation(g), returnable(r), mark(pool.get(), &key) {}
        Key key;
        AdmittedExclusiveObjectPool<Key, Owner> pool;
        std::uint64_t generation;
        bool returnable;
        StagedReturnMark mark;
    };
    auto record = std::make_shared<ReturnRecord>(key_, pool_, generation_, returnable_);
    Owner owner = std::move(*owner_);
    owner_.reset();
    execution::stage_pending_return(execution::PendingReturn<Owner>(
        std::move(owner),
        [record](Owner checked_in) {
            record->pool->commit_pending_return(record->key, record->generation, record->returnable, std::move(checked_in));
        },
        [record](Owner discarded) { record->pool->discard_checked_out_owner(record->key, std::move(discarded)); }));
}

}  // namespace vestral::pools
