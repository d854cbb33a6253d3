#pragma once
// The exclusive owner pool lends prepared runtimes ("owners") to one caller at a time under a
// key. A checkout reuses the key's most recently returned idle owner, waits for the key's build
// under way, builds a new owner while the key has a free instance permit, or waits until the
// key's owners change. Builds and owner drops happen outside the pool lock. Idle owners are held
// within a pool-wide count and byte limit, evicting the owner idle longest first. A checkout ends
// when its guard is dropped: the owner travels back through the thread's cache journal, so an
// owner used by work that is rolled back is discarded instead of being lent again. A checkout
// that could only wait for owners its own thread holds fails instead of waiting.
// The ledgers live in one core compiled once over type-erased keys and owners; the typed pool
// is a thin layer that boxes its owners and runs the caller's quote and build steps.
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <exception>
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

// A checkout the pool refused itself. A self-wait would wait for owners that only the calling
// thread, or threads waiting beside it, can give back; its text names the key's content id.
struct PoolCheckoutFailure {
    bool self_wait = false;
    std::string text;
};

// The calling thread's number, which no later thread takes again, unlike a thread id: a checkout
// still counted for a thread that has ended can never count for a new one.
using ThreadToken = std::uint64_t;
ThreadToken this_thread_token();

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

// A pool key without its type: shared so that ledgers and staged returns copy it cheaply.
struct PoolKeyOps {
    std::size_t (*hash)(const HashSeed& seed, const void* key);
    bool (*equal)(const void* left, const void* right);
    std::string_view (*content_id)(const void* key);
};

template <class Key>
inline constexpr PoolKeyOps kPoolKeyOps{
    [](const HashSeed& seed, const void* key) { return SeededKeyHash<Key>{seed}(*static_cast<const Key*>(key)); },
    [](const void* left, const void* right) { return *static_cast<const Key*>(left) == *static_cast<const Key*>(right); },
    [](const void* key) -> std::string_view { return key_content_id(*static_cast<const Key*>(key)); },
};

class ErasedPoolKey {
public:
    template <class Key>
    static ErasedPoolKey of(Key key) {
        return ErasedPoolKey(std::make_shared<const Key>(std::move(key)), &kPoolKeyOps<Key>);
    }
    const void* get() const { return key_.get(); }
    std::size_t hash(const HashSeed& seed) const { return ops_->hash(seed, key_.get()); }
    std::string_view content_id() const { return ops_->content_id(key_.get()); }
    bool operator==(const ErasedPoolKey& other) const {
        return ops_ == other.ops_ && ops_->equal(key_.get(), other.key_.get());
    }

private:
    ErasedPoolKey(std::shared_ptr<const void> key, const PoolKeyOps* ops) : key_(std::move(key)), ops_(ops) {}
    std::shared_ptr<const void> key_;
    const PoolKeyOps* ops_;
};

struct ErasedPoolKeyHash {
    HashSeed seed = random_hash_seed();
    std::size_t operator()(const ErasedPoolKey& key) const { return key.hash(seed); }
};

// An owner without its type: what the ledgers read of it, and its drop.
class PooledOwner {
public:
    virtual ~PooledOwner() = default;
    virtual std::uint64_t retained_bytes() const = 0;
    virtual bool is_alive() const = 0;
};
using OwnerBox = std::unique_ptr<PooledOwner>;

template <PoolOwner Owner>
class PooledOwnerOf final : public PooledOwner {
public:
    explicit PooledOwnerOf(Owner owner) : owner(std::move(owner)) {}
    std::uint64_t retained_bytes() const override { return owner.retained_bytes(); }
    bool is_alive() const override { return owner.is_alive(); }
    Owner owner;
};

// The typed-free ledgers of a pool: idle owners, per-key instances and builds, generations.
class ExclusiveOwnerPoolCore : public std::enable_shared_from_this<ExclusiveOwnerPoolCore> {
public:
    explicit ExclusiveOwnerPoolCore(ExclusiveOwnerPoolConfig config);
    ExclusiveOwnerPoolCore(const ExclusiveOwnerPoolCore&) = delete;
    ExclusiveOwnerPoolCore& operator=(const ExclusiveOwnerPoolCore&) = delete;
    virtual ~ExclusiveOwnerPoolCore();

    const ExclusiveOwnerPoolConfig& config() const { return config_; }

    // The first part of a checkout: an idle owner taken, a permit to build under `generation`,
    // or a failure.
    struct Start {
        OwnerBox idle;
        std::uint64_t generation = 0;
        std::optional<PoolCheckoutFailure> failure;
    };
    Start begin_checkout(const ErasedPoolKey& key);
    // Before a build of the quoted size, room among the idle owners; a failure text when the lock is poisoned.
    std::optional<std::string_view> make_room_for_build(std::uint64_t quoted);
    // The end of a build: `built` is the owner made, or null when the build failed.
    struct Finish {
        bool lock_poisoned = false;
        bool returnable = false;
    };
    Finish finish_build(const ErasedPoolKey& key, std::uint64_t build_generation, std::uint64_t quoted,
                        const OwnerBox& built);
    // A checkout's guard dropped: the owner goes to the thread's cache journal as a pending return.
    void stage_return(const ErasedPoolKey& key, std::uint64_t generation, bool returnable, OwnerBox owner,
                      std::optional<ThreadToken> holder);
    // A checkout handed to something that outlives the calling thread's work (a live session):
    // from now on no thread is counted as holding it.
    void forget_holder(const ErasedPoolKey& key, ThreadToken holder);

    void commit_pending_return(const ErasedPoolKey& key, std::uint64_t generation, bool returnable, OwnerBox owner);
    void discard_checked_out_owner(const ErasedPoolKey& key, OwnerBox owner);
    // Drops every idle owner; owners out now are discarded when they come back.
    void clear();
    // Drops the idle owners of every key carrying the content id and retires those keys' generation.
    void release_content_owners(std::string_view content_id);

    // Read-only views of the ledgers (none when the lock is poisoned or the key has no entry).
    std::optional<std::uint64_t> idle_owner_count();
    std::optional<std::uint64_t> idle_bytes();
    // Checkouts asleep in the pool now, waiting for a build or a permit.
    std::optional<std::uint64_t> waiting_checkouts();
    std::optional<std::uint64_t> instances(const ErasedPoolKey& key);
    std::optional<std::uint64_t> idle_owners_of(const ErasedPoolKey& key);
    // Checkouts of the key the calling thread counts as holding: those out on it, not handed off.
    std::optional<std::uint64_t> held_by_this_thread(const ErasedPoolKey& key);

private:
    struct IdleOwner {
        OwnerBox owner;
        std::uint64_t idle_id;
    };
    struct IdleOrderRecord {
        ErasedPoolKey key;
        std::uint64_t idle_id;
    };
    struct Entry {
        std::vector<IdleOwner> idle;
        std::uint64_t generation;
        std::uint64_t instances = 0;
        std::optional<ThreadToken> builder;  // the thread building an owner of the key, while one does
        std::vector<ThreadToken> holders;    // the thread of each checkout out now, but those handed off
        std::uint64_t held_by_waiters = 0;   // instances held or staged by threads waiting for a permit
    };

    static std::uint64_t next_nonzero(std::uint64_t value) { return value == UINT64_MAX ? 1 : value + 1; }
    // Clears and releases each retire to the next value of this one counter, so the generation
    // they set can never equal one an owner still out was checked out under.
    std::uint64_t next_generation() { return generation_ = next_nonzero(generation_); }
    static void lower(std::uint64_t& value, std::uint64_t by) { value = value > by ? value - by : 0; }
    void make_idle_room(std::uint64_t bytes, std::vector<OwnerBox>& evicted);
    void remove_empty_entries();
    void drop_holder(const ErasedPoolKey& key, ThreadToken holder);
    static std::uint64_t held_by(const Entry& entry, ThreadToken thread);
    bool idle_room_needed(std::uint64_t bytes) const;

    const ExclusiveOwnerPoolConfig config_;
    PoisonableMutex mutex_;
    std::condition_variable state_changed_;
    // Few idle owners are kept: vectors hold them with far less code than deques.
    std::vector<IdleOrderRecord> idle_order_;  // oldest first
    std::unordered_map<ErasedPoolKey, Entry, ErasedPoolKeyHash> entries_;
    std::uint64_t idle_owner_count_ = 0;
    std::uint64_t idle_bytes_ = 0;
    std::uint64_t next_idle_id_ = 1;
    std::uint64_t generation_ = 1;  // new entries start at it
    std::uint64_t waiting_ = 0;     // checkouts asleep on state_changed_
};

template <class Key, PoolOwner Owner>
class ExclusiveOwnerPool;

template <class Key, PoolOwner Owner>
using AdmittedExclusiveObjectPool = std::shared_ptr<ExclusiveOwnerPool<Key, Owner>>;

// The guard of one checkout. Dropping it ends the checkout.
template <class Key, PoolOwner Owner>
class ExclusiveOwnerCheckout {
public:
    // The pool has counted the calling thread as the checkout's holder.
    ExclusiveOwnerCheckout(ErasedPoolKey key, std::shared_ptr<ExclusiveOwnerPoolCore> pool, std::uint64_t generation,
                           OwnerBox owner, bool returnable)
        : key_(std::move(key)), pool_(std::move(pool)), generation_(generation), owner_(std::move(owner)),
          returnable_(returnable), holder_(this_thread_token()) {}
    ExclusiveOwnerCheckout(ExclusiveOwnerCheckout&& other) noexcept
        : key_(std::move(other.key_)), pool_(std::move(other.pool_)), generation_(other.generation_),
          owner_(std::move(other.owner_)), returnable_(other.returnable_), holder_(std::exchange(other.holder_, std::nullopt)) {}
    ExclusiveOwnerCheckout& operator=(ExclusiveOwnerCheckout&&) = delete;
    ~ExclusiveOwnerCheckout() {
        if (owner_) pool_->stage_return(key_, generation_, returnable_, std::move(owner_), holder_);
    }

    // For a checkout kept by a live session, which later calls use and drop on other threads: the
    // thread that checked it out no longer counts as holding it.
    void hand_off() {
        if (holder_ && owner_) pool_->forget_holder(key_, *holder_);
        holder_.reset();
    }

    Owner& owner() {
        VESTRAL_ASSERT(owner_ != nullptr, "exclusive owner checkout must contain an owner");
        return static_cast<PooledOwnerOf<Owner>&>(*owner_).owner;
    }
    const Key& key() const { return *static_cast<const Key*>(key_.get()); }
    std::uint64_t generation() const { return generation_; }
    bool returnable() const { return returnable_; }

private:
    ErasedPoolKey key_;
    std::shared_ptr<ExclusiveOwnerPoolCore> pool_;
    std::uint64_t generation_;
    OwnerBox owner_;
    bool returnable_;
    std::optional<ThreadToken> holder_;
};

template <class Key, PoolOwner Owner>
class ExclusiveOwnerPool : public ExclusiveOwnerPoolCore {
public:
    using ExclusiveOwnerPoolCore::ExclusiveOwnerPoolCore;

    // `quote_step()` gives std::expected<Quote, Error>, `build_step(Quote)` gives
    // std::expected<Owner, Error>; `map_failure(PoolCheckoutFailure)` makes the caller's Error of a
    // pool failure.
    template <class QuoteStep, class BuildStep, class MapFailure>
    auto checkout(Key key, QuoteStep quote_step, BuildStep build_step, MapFailure map_failure)
        -> std::expected<ExclusiveOwnerCheckout<Key, Owner>, std::invoke_result_t<MapFailure&, PoolCheckoutFailure>>;

    // The end of a checkout whose pending return ran: back to idle when it may be kept, else discarded.
    void commit_pending_return(const Key& key, std::uint64_t generation, bool returnable, Owner owner) {
        ExclusiveOwnerPoolCore::commit_pending_return(ErasedPoolKey::of(key), generation, returnable, box(std::move(owner)));
    }
    // The end of a checkout whose pending return was dropped unrun: the owner's instance is given back.
    void discard_checked_out_owner(const Key& key, Owner owner) {
        ExclusiveOwnerPoolCore::discard_checked_out_owner(ErasedPoolKey::of(key), box(std::move(owner)));
    }
    std::optional<std::uint64_t> instances(const Key& key) { return ExclusiveOwnerPoolCore::instances(ErasedPoolKey::of(key)); }
    std::optional<std::uint64_t> idle_owners_of(const Key& key) {
        return ExclusiveOwnerPoolCore::idle_owners_of(ErasedPoolKey::of(key));
    }
    std::optional<std::uint64_t> held_by_this_thread(const Key& key) {
        return ExclusiveOwnerPoolCore::held_by_this_thread(ErasedPoolKey::of(key));
    }

private:
    static OwnerBox box(Owner owner) { return std::make_unique<PooledOwnerOf<Owner>>(std::move(owner)); }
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
    -> std::expected<ExclusiveOwnerCheckout<Key, Owner>, std::invoke_result_t<MapFailure&, PoolCheckoutFailure>> {
    using Error = std::invoke_result_t<MapFailure&, PoolCheckoutFailure>;
    using Result = std::expected<ExclusiveOwnerCheckout<Key, Owner>, Error>;
    auto fail = [&](std::string_view text) -> Result { return std::unexpected(map_failure(PoolCheckoutFailure{false, std::string(text)})); };

    ErasedPoolKey erased = ErasedPoolKey::of(std::move(key));
    Start start = begin_checkout(erased);
    if (start.failure) return std::unexpected(map_failure(std::move(*start.failure)));
    if (start.idle)
        return ExclusiveOwnerCheckout<Key, Owner>(std::move(erased), shared_from_this(), start.generation,
                                                  std::move(start.idle), true);
    const std::uint64_t build_generation = start.generation;

    OwnerBox built;
    std::optional<Error> error;
    std::exception_ptr panic;  // its text is made once the build has ended in the ledgers
    std::uint64_t quoted = 0;
    try {
        auto quote = std::move(quote_step)();
        if (!quote) {
            error.emplace(std::move(quote.error()));
        } else {
            quoted = quoted_retained_bytes(*quote);
            if (auto failure = make_room_for_build(quoted)) error.emplace(map_failure(PoolCheckoutFailure{false, std::string(*failure)}));
            if (!error) {
                auto owner = std::move(build_step)(std::move(*quote));
                if (owner)
                    built = box(std::move(*owner));
                else
                    error.emplace(std::move(owner.error()));
            }
        }
    } catch (...) {
        panic = std::current_exception();
    }

    const Finish finish = finish_build(erased, build_generation, quoted, built);
    if (finish.lock_poisoned) return fail(kPoolLockPoisoned);  // an owner built is dropped with `built`
    if (built)
        return ExclusiveOwnerCheckout<Key, Owner>(std::move(erased), shared_from_this(), build_generation,
                                                  std::move(built), finish.returnable);
    if (error) return std::unexpected(std::move(*error));
    return fail(std::string(kPoolBuildPanicked) + panic_payload_message(panic));
}

}  // namespace vestral::pools
