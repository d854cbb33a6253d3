#pragma once
// The admitted host object cache keeps a few expensive immutable host objects (prepared
// runtimes, weight sets, resolved adapters) alive between requests. At most one build per key
// runs at a time and later requests of the key wait for it and share its object; builds run with
// no lock held; what stays resident fits within an entry count and a byte budget, and room is
// made by evicting the least recently used entries nobody waits on. Objects are handed out as
// shared handles, so an evicted object lives on while a caller uses it.
#include <algorithm>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/assert.h"
#include "common/checked_math.h"
#include "common/poisonable_mutex.h"
#include "execution/native_execution_scope.h"
#include "memory_admission/memory_lease_ledger.h"
#include "pools/seeded_key_hash.h"

namespace vestral::pools {

// An object that holds a memory lease has it settled for the thread that takes it from the cache.
template <class V>
concept CarriesMemoryLease = requires(const V& object) {
    { object.memory_lease() } -> std::convertible_to<const execution::MemoryLease*>;
};

template <class V>
void settle_cached_object_lease(const V& object) {
    if constexpr (CarriesMemoryLease<V>) {
        if (const execution::MemoryLease* lease = object.memory_lease())
            execution::settle_memory_lease(*lease, execution::current_job_token_slot());
    }
}

enum class HostCacheReservation : std::uint8_t { NotReserved, Reserved, Unavailable };

template <class K, class V>
class AdmittedHostObjectCache : public std::enable_shared_from_this<AdmittedHostObjectCache<K, V>> {
    struct Empty {};
    struct Building {};
    struct Abandoned {};  // the build ended with the cache unavailable: its waiters report that
    struct Slot {
        PoisonableMutex mutex;
        std::condition_variable changed;
        std::variant<Empty, Building, Abandoned, std::shared_ptr<const V>> state;
    };
    struct Entry {
        std::optional<std::uint64_t> weight;  // absent while pending
        std::shared_ptr<Slot> slot;
    };

public:
    // The right to build one key's object; destroyed while armed it lets the next reader build.
    class BuildPermit {
    public:
        BuildPermit(BuildPermit&& other) noexcept
            : key_(std::move(other.key_)), cache_(std::move(other.cache_)), slot_(std::move(other.slot_)),
              armed_(std::exchange(other.armed_, false)) {}
        BuildPermit& operator=(BuildPermit&&) = delete;
        ~BuildPermit() {
            if (armed_) cache_->release_permit(*this);
        }
        const K& key() const { return key_; }

    private:
        friend class AdmittedHostObjectCache;
        BuildPermit(K key, std::shared_ptr<AdmittedHostObjectCache> cache, std::shared_ptr<Slot> slot)
            : key_(std::move(key)), cache_(std::move(cache)), slot_(std::move(slot)) {}
        K key_;
        std::shared_ptr<AdmittedHostObjectCache> cache_;
        std::shared_ptr<Slot> slot_;
        bool armed_ = true;
    };

    struct Hit {
        std::shared_ptr<const V> object;
    };
    struct Unavailable {};
    using Lookup = std::variant<Hit, Unavailable, BuildPermit>;

    AdmittedHostObjectCache(std::uint64_t max_entries, std::uint64_t byte_budget)
        : max_entries_(max_entries), byte_budget_(byte_budget) {}
    AdmittedHostObjectCache(const AdmittedHostObjectCache&) = delete;
    AdmittedHostObjectCache& operator=(const AdmittedHostObjectCache&) = delete;

    Lookup lookup_or_begin_build(const K& key);
    // Frees room for an object of the quoted size before it is built.
    HostCacheReservation reserve_room(const BuildPermit& permit, std::uint64_t quoted_bytes);
    // Hands the object to the key's waiters and keeps it when it fits; false when the cache is unavailable.
    bool commit_build(BuildPermit permit, std::shared_ptr<const V> object, std::uint64_t weight, bool reserved);
    // The key's object when it is built, without building.
    std::shared_ptr<const V> peek_ready(const K& key);
    void remove_entry(const K& key);
    template <class Matches>
    void remove_where(Matches&& matches);
    void clear_cache();

    // Read-only views (none when the cache lock is poisoned).
    std::optional<std::uint64_t> resident_count();
    std::optional<std::uint64_t> resident_bytes();
    std::optional<std::vector<K>> lru_order();

private:
    using Map = std::unordered_map<K, Entry, SeededKeyHash<K>>;
    void release_permit(BuildPermit& permit);
    // Ends a build of the slot that did not commit, and drops the key's entry when only the map
    // and the caller hold the slot.
    void drop_unclaimed_entry(const K& key, const std::shared_ptr<Slot>& slot);
    bool touch_entry(const K& key, const Slot* slot);
    std::optional<std::vector<K>> select_eviction_victims(const K& candidate, std::uint64_t weight) const;
    std::vector<Entry> evict_keys(const std::vector<K>& victims);
    std::optional<Entry> take_entry(const K& key);
    void move_to_back(const K& key) {
        std::erase(lru_, key);
        lru_.push_back(key);
    }

    const std::uint64_t max_entries_;
    const std::uint64_t byte_budget_;
    PoisonableMutex mutex_;
    std::deque<K> lru_;  // resident keys, least recently used first
    Map entries_;
    std::uint64_t resident_count_ = 0;
    std::uint64_t resident_bytes_ = 0;
};

template <class K, class V>
std::shared_ptr<AdmittedHostObjectCache<K, V>> new_admitted_host_object_cache(std::uint64_t max_entries,
                                                                              std::uint64_t byte_budget) {
    return std::make_shared<AdmittedHostObjectCache<K, V>>(max_entries, byte_budget);
}

// The one sequence every cache runs: a hit settles the object's lease; a miss quotes
// (std::expected<HostStateQuote-like, E>), reserves room, builds (std::expected<V, E>, or a shared
// handle of V) and commits with `weight_of(object)`. `unavailable()` is the cache's own error.
template <class K, class V, class QuoteStep, class BuildStep, class WeightOf, class UnavailableError>
auto get_or_build(const std::shared_ptr<AdmittedHostObjectCache<K, V>>& cache, const K& key, QuoteStep&& quote_step,
                  BuildStep&& build_step, WeightOf&& weight_of, UnavailableError&& unavailable)
    -> std::expected<std::shared_ptr<const V>, std::invoke_result_t<UnavailableError&>> {
    using Cache = AdmittedHostObjectCache<K, V>;
    auto lookup = cache->lookup_or_begin_build(key);
    if (auto* hit = std::get_if<typename Cache::Hit>(&lookup)) {
        settle_cached_object_lease(*hit->object);
        return std::move(hit->object);
    }
    if (std::holds_alternative<typename Cache::Unavailable>(lookup)) return std::unexpected(unavailable());
    auto permit = std::get<typename Cache::BuildPermit>(std::move(lookup));
    auto quote = quote_step();
    if (!quote) return std::unexpected(std::move(quote.error()));
    const auto reservation = cache->reserve_room(permit, quote->retained_bytes);
    if (reservation == HostCacheReservation::Unavailable) return std::unexpected(unavailable());
    auto built = build_step(std::move(*quote));
    if (!built) return std::unexpected(std::move(built.error()));
    std::shared_ptr<const V> object;
    if constexpr (std::is_convertible_v<decltype(std::move(*built)), std::shared_ptr<const V>>)
        object = std::move(*built);  // a build that shares its object itself
    else
        object = std::make_shared<const V>(std::move(*built));
    const std::uint64_t weight = weight_of(*object);
    if (!cache->commit_build(std::move(permit), object, weight, reservation == HostCacheReservation::Reserved))
        return std::unexpected(unavailable());
    return object;
}

// A family's cache as its request path uses it: one key type, the object's weight and the
// family's error when the cache is unavailable fixed at construction.
template <class K, class V, class Error>
class FamilyObjectCache {
public:
    FamilyObjectCache(std::uint64_t max_entries, std::uint64_t byte_budget, std::function<Error()> unavailable,
                      std::function<std::uint64_t(const V&)> weight_of)
        : cache_(new_admitted_host_object_cache<K, V>(max_entries, byte_budget)),
          unavailable_(std::move(unavailable)),
          weight_of_(std::move(weight_of)) {}

    template <class QuoteStep, class BuildStep>
    std::expected<std::shared_ptr<const V>, Error> get_or_build(const K& key, QuoteStep&& quote_step, BuildStep&& build_step) {
        return pools::get_or_build(cache_, key, quote_step, build_step, weight_of_, unavailable_);
    }
    std::optional<std::shared_ptr<const V>> lookup(const K& key) {
        auto object = cache_->peek_ready(key);
        if (!object) return std::nullopt;
        return object;
    }
    void remove(const K& key) { cache_->remove_entry(key); }
    template <class Matches>
    void remove_where(Matches&& matches) {
        cache_->remove_where(std::forward<Matches>(matches));
    }
    void clear() { cache_->clear_cache(); }
    const std::shared_ptr<AdmittedHostObjectCache<K, V>>& cache() const { return cache_; }

private:
    std::shared_ptr<AdmittedHostObjectCache<K, V>> cache_;
    std::function<Error()> unavailable_;
    std::function<std::uint64_t(const V&)> weight_of_;
};

// ---- implementation ----

template <class K, class V>
auto AdmittedHostObjectCache<K, V>::lookup_or_begin_build(const K& key) -> Lookup {
    std::shared_ptr<Slot> slot;
    {
        auto guard = mutex_.lock();
        if (guard.poisoned()) return Unavailable{};
        auto [it, inserted] = entries_.try_emplace(key);
        if (inserted) it->second.slot = std::make_shared<Slot>();
        slot = it->second.slot;
    }
    std::shared_ptr<const V> object;
    {
        auto guard = slot->mutex.lock();
        if (guard.poisoned()) return Unavailable{};
        for (;;) {
            if (std::holds_alternative<Empty>(slot->state)) {
                // The permit exists before the slot is marked: a key copy that throws leaves the
                // slot Empty, so no reader waits on a build that nobody runs.
                std::optional<BuildPermit> permit;
                try {
                    permit.emplace(BuildPermit(key, this->shared_from_this(), slot));
                } catch (...) {
                    guard.unlock();
                    drop_unclaimed_entry(key, slot);
                    throw;
                }
                slot->state = Building{};
                guard.unlock();
                return std::move(*permit);
            }
            if (auto* ready = std::get_if<std::shared_ptr<const V>>(&slot->state)) {
                object = *ready;
                break;
            }
            if (std::holds_alternative<Abandoned>(slot->state)) return Unavailable{};
            if (guard.wait(slot->changed)) return Unavailable{};
        }
    }
    if (!touch_entry(key, slot.get())) return Unavailable{};
    return Hit{std::move(object)};
}

template <class K, class V>
bool AdmittedHostObjectCache<K, V>::touch_entry(const K& key, const Slot* slot) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return false;
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.slot.get() == slot && it->second.weight) move_to_back(key);
    return true;
}

template <class K, class V>
std::optional<std::vector<K>> AdmittedHostObjectCache<K, V>::select_eviction_victims(const K& candidate,
                                                                                     std::uint64_t weight) const {
    std::uint64_t count = resident_count_, bytes = resident_bytes_;
    auto room_needed = [&] {
        auto sum = checked_add(bytes, weight);
        return count >= max_entries_ || !sum || *sum > byte_budget_;
    };
    std::vector<K> victims;
    for (const K& key : lru_) {
        if (!room_needed()) break;
        if (key == candidate) continue;
        auto it = entries_.find(key);
        if (it == entries_.end() || !it->second.weight || it->second.slot.use_count() != 1) continue;
        victims.push_back(key);
        count = count > 0 ? count - 1 : 0;
        bytes = bytes > *it->second.weight ? bytes - *it->second.weight : 0;
    }
    if (room_needed()) return std::nullopt;
    return victims;
}

template <class K, class V>
auto AdmittedHostObjectCache<K, V>::take_entry(const K& key) -> std::optional<Entry> {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    if (entry.weight) {
        resident_count_ = resident_count_ > 0 ? resident_count_ - 1 : 0;
        resident_bytes_ = resident_bytes_ > *entry.weight ? resident_bytes_ - *entry.weight : 0;
    }
    std::erase(lru_, key);
    return entry;
}

template <class K, class V>
auto AdmittedHostObjectCache<K, V>::evict_keys(const std::vector<K>& victims) -> std::vector<Entry> {
    std::vector<Entry> removed;
    for (const K& key : victims)
        if (auto entry = take_entry(key)) removed.push_back(std::move(*entry));
    return removed;
}

template <class K, class V>
HostCacheReservation AdmittedHostObjectCache<K, V>::reserve_room(const BuildPermit& permit, std::uint64_t quoted_bytes) {
    if (max_entries_ == 0 || quoted_bytes > byte_budget_) return HostCacheReservation::NotReserved;
    std::vector<Entry> removed;
    auto guard = mutex_.lock();
    if (guard.poisoned()) return HostCacheReservation::Unavailable;
    auto victims = select_eviction_victims(permit.key_, quoted_bytes);
    if (!victims) return HostCacheReservation::NotReserved;
    removed = evict_keys(*victims);
    guard.unlock();
    return HostCacheReservation::Reserved;  // `removed` is disposed of after the unlock
}

template <class K, class V>
bool AdmittedHostObjectCache<K, V>::commit_build(BuildPermit permit, std::shared_ptr<const V> object,
                                                 std::uint64_t weight, bool reserved) {
    std::vector<Entry> removed;
    auto guard = mutex_.lock();
    if (guard.poisoned()) return false;
    auto it = entries_.find(permit.key_);
    if (it != entries_.end() && it->second.slot == permit.slot_) {
        std::optional<std::vector<K>> victims;
        if (reserved && max_entries_ != 0 && weight <= byte_budget_) victims = select_eviction_victims(permit.key_, weight);
        if (victims) {
            removed = evict_keys(*victims);
            it = entries_.find(permit.key_);
            VESTRAL_ASSERT(it != entries_.end(), "attached build permit retains its cache entry");
            it->second.weight = weight;
            resident_count_ = resident_count_ == UINT64_MAX ? UINT64_MAX : resident_count_ + 1;
            auto sum = checked_add(resident_bytes_, weight);
            VESTRAL_ASSERT(sum.has_value(), "weighted eviction selection proved sum fits");
            resident_bytes_ = *sum;
            move_to_back(permit.key_);
        } else if (auto entry = take_entry(permit.key_)) {
            removed.push_back(std::move(*entry));  // delivered, not retained
        }
    }
    {
        auto slot_guard = permit.slot_->mutex.lock();
        if (slot_guard.poisoned()) {
            slot_guard.unlock();
            removed.clear();
            guard.unlock();
            return false;
        }
        permit.slot_->state = std::move(object);
        permit.slot_->changed.notify_all();
        permit.armed_ = false;
    }
    guard.unlock();
    return true;
}

template <class K, class V>
void AdmittedHostObjectCache<K, V>::release_permit(BuildPermit& permit) {
    drop_unclaimed_entry(permit.key_, permit.slot_);
}

template <class K, class V>
void AdmittedHostObjectCache<K, V>::drop_unclaimed_entry(const K& key, const std::shared_ptr<Slot>& slot) {
    std::optional<Entry> removed;
    auto guard = mutex_.lock();
    {
        auto slot_guard = slot->mutex.lock();
        if (slot_guard.poisoned()) return;
        // The key's waiters wake either way: to build in turn, or to find the cache unavailable.
        if (std::holds_alternative<Building>(slot->state)) {
            if (guard.poisoned())
                slot->state = Abandoned{};
            else
                slot->state = Empty{};
        }
        slot->changed.notify_all();
        if (guard.poisoned()) return;
        auto it = entries_.find(key);
        // Only the map and the caller hold the slot: no reader waits to build again.
        if (it != entries_.end() && it->second.slot == slot && slot.use_count() == 2) removed = take_entry(key);
    }
    guard.unlock();
}

template <class K, class V>
std::shared_ptr<const V> AdmittedHostObjectCache<K, V>::peek_ready(const K& key) {
    std::shared_ptr<Slot> slot;
    {
        auto guard = mutex_.lock();
        if (guard.poisoned()) return nullptr;
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        slot = it->second.slot;
    }
    std::shared_ptr<const V> object;
    {
        auto guard = slot->mutex.lock();
        if (guard.poisoned()) return nullptr;
        auto* ready = std::get_if<std::shared_ptr<const V>>(&slot->state);
        if (ready == nullptr) return nullptr;
        object = *ready;
    }
    if (!touch_entry(key, slot.get())) return nullptr;
    settle_cached_object_lease(*object);
    return object;
}

template <class K, class V>
void AdmittedHostObjectCache<K, V>::remove_entry(const K& key) {
    std::optional<Entry> removed;
    auto guard = mutex_.lock();
    if (guard.poisoned()) return;
    removed = take_entry(key);
    guard.unlock();
}

template <class K, class V>
template <class Matches>
void AdmittedHostObjectCache<K, V>::remove_where(Matches&& matches) {
    std::vector<Entry> removed;
    auto guard = mutex_.lock();
    if (guard.poisoned()) return;
    std::vector<K> victims;
    for (const auto& [key, entry] : entries_)
        if (matches(key)) victims.push_back(key);
    removed = evict_keys(victims);
    guard.unlock();
}

template <class K, class V>
void AdmittedHostObjectCache<K, V>::clear_cache() {
    Map old;
    auto guard = mutex_.lock();
    if (guard.poisoned()) return;
    old.swap(entries_);
    entries_ = Map();
    lru_.clear();
    resident_count_ = 0;
    resident_bytes_ = 0;
    guard.unlock();
}

template <class K, class V>
std::optional<std::uint64_t> AdmittedHostObjectCache<K, V>::resident_count() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::nullopt;
    return resident_count_;
}

template <class K, class V>
std::optional<std::uint64_t> AdmittedHostObjectCache<K, V>::resident_bytes() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::nullopt;
    return resident_bytes_;
}

template <class K, class V>
std::optional<std::vector<K>> AdmittedHostObjectCache<K, V>::lru_order() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::nullopt;
    return std::vector<K>(lru_.begin(), lru_.end());
}

}  // namespace vestral::pools
