#pragma once
// A pool owner that records its drop, a key that can be made to fail while it is hashed or
// copied, the quote and build steps the pool tests check owners out with, and a bounded run of a
// call that may hang.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "execution/pinned_runtime_actor_error.h"
#include "host_memory/host_state_quote.h"
#include "on_own_thread.h"
#include "pools/exclusive_owner_pool.h"

namespace vestral::pools::testing {

using Strings = std::vector<std::string>;

// Names of dropped owners, in drop order.
struct DropLog {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return names;
    }
};

struct OwnerTag {
    std::string name;
    std::uint64_t bytes = 0;
    std::shared_ptr<DropLog> log;
    std::atomic<bool> alive{true};
    std::function<void()> on_drop;
    ~OwnerTag() {
        if (on_drop) on_drop();
        std::lock_guard lock(log->mutex);
        log->names.push_back(name);
    }
};

struct TestOwner {
    std::shared_ptr<OwnerTag> tag;
    std::uint64_t retained_bytes() const { return tag->bytes; }
    bool is_alive() const { return tag->alive.load(); }
    const std::string& name() const { return tag->name; }
};

// Throws std::bad_alloc from every copy while `fail` is set, as a key copy that runs out of memory.
struct FailingCopies {
    bool fail = false;
    FailingCopies() = default;
    FailingCopies(const FailingCopies& other) : fail(other.fail) {
        if (fail) throw std::bad_alloc();
    }
    FailingCopies(FailingCopies&&) noexcept = default;
    FailingCopies& operator=(const FailingCopies&) = default;
    FailingCopies& operator=(FailingCopies&&) noexcept = default;
};

struct TestKey {
    std::string content;
    int device = 0;
    bool fails_to_hash = false;
    std::function<void()> on_hash;  // called each time the pool hashes this copy, under its lock
    FailingCopies copies;
    bool operator==(const TestKey& other) const { return content == other.content && device == other.device; }
};

inline void feed_key(execution::KeyStream& stream, const TestKey& key) {
    if (key.fails_to_hash) throw std::runtime_error("entry was inserted above");
    if (key.on_hash) key.on_hash();
    stream.text(key.content);
    stream.u64(static_cast<std::uint64_t>(key.device));
}
inline std::string_view key_content_id(const TestKey& key) { return key.content; }

// `key` that runs `signal` the first time a pool or cache looks it up, which happens under its lock.
inline TestKey announcing(TestKey key, std::function<void()> signal) {
    key.on_hash = [once = std::make_shared<std::once_flag>(), signal = std::move(signal)] { std::call_once(*once, signal); };
    return key;
}

using Error = execution::PinnedRuntimeActorError;
using Pool = AdmittedExclusiveObjectPool<TestKey, TestOwner>;
using Checkout = ExclusiveOwnerCheckout<TestKey, TestOwner>;
using Quote = host_memory::HostStateQuote;

inline Error map_pool_failure(PoolCheckoutFailure failure) {
    return Error{failure.self_wait ? Error::Kind::CheckoutSelfWait : Error::Kind::CheckoutPool, std::move(failure.text)};
}
inline std::string pool_failure_text(std::string_view text) {
    return Error{Error::Kind::CheckoutPool, std::string(text)}.to_string();
}
// The refusal of a checkout of `key` that could only wait for owners its own thread holds.
inline Error self_wait_error(const TestKey& key) {
    return Error{Error::Kind::CheckoutSelfWait, std::string(kPoolSelfWait) + " (key " + key.content + ")"};
}

inline Pool make_pool(std::uint64_t max_idle, std::uint64_t byte_limit, std::uint64_t permits) {
    return new_exclusive_owner_pool<TestKey, TestOwner>({max_idle, byte_limit, permits});
}

// Builds owners named "<prefix>1", "<prefix>2", ... of the given size and counts the builds.
struct OwnerFactory {
    std::shared_ptr<DropLog> log = std::make_shared<DropLog>();
    std::atomic<int> builds{0};
    std::uint64_t bytes = 10;
    std::uint64_t quoted = 10;

    TestOwner make(std::string name) {
        auto tag = std::make_shared<OwnerTag>();
        tag->name = std::move(name);
        tag->bytes = bytes;
        tag->log = log;
        return TestOwner{std::move(tag)};
    }

    std::expected<Checkout, Error> checkout(const Pool& pool, TestKey key) {
        return checkout_exclusive_owner(
            pool, std::move(key),
            [this]() -> std::expected<Quote, Error> { return Quote{"test-owner", quoted, quoted}; },
            [this](Quote) -> std::expected<TestOwner, Error> { return make("owner" + std::to_string(++builds)); },
            map_pool_failure);
    }
};

using vestral::testing::on_own_thread;

}  // namespace vestral::pools::testing
