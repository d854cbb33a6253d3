#pragma once
// Every owner pool and host object cache the engine constructs, as data: owner names and limits of
// the pools (each pool's key type says what it keys on), entry limits and unavailable texts of the
// caches. Each holder takes its rows from here and its byte budget from the machine's available
// memory at construction.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/assert.h"
#include "pools/exclusive_owner_pool.h"

namespace vestral::pools {

struct OwnerPoolRow {
    std::string_view owner_name;  // also the thread name of every actor the pool builds
    std::uint64_t max_idle_owners;
    std::uint64_t instance_permits_per_key;
};

struct HostCacheRow {
    std::string_view name;
    std::uint64_t max_entries;
    std::optional<std::string_view> unavailable;  // the cache's error when its lock is poisoned
};

std::span<const OwnerPoolRow> owner_pool_rows();
std::span<const HostCacheRow> host_cache_rows();
// The row of an owner name; none for a name no pool carries.
std::optional<OwnerPoolRow> owner_pool_row(std::string_view owner_name);
std::optional<HostCacheRow> host_cache_row(std::string_view name);

// A pool or cache byte budget: the available physical memory now, unlimited when unreadable.
std::uint64_t available_memory_budget();

// A role's pool together with its owner name.
template <class Key, PoolOwner Owner>
struct OwnerPoolHandle {
    AdmittedExclusiveObjectPool<Key, Owner> pool;
    std::string_view owner_name;
};

template <class Key, PoolOwner Owner>
OwnerPoolHandle<Key, Owner> new_owner_pool(const OwnerPoolRow& row, std::uint64_t idle_byte_limit) {
    return {new_exclusive_owner_pool<Key, Owner>({row.max_idle_owners, idle_byte_limit, row.instance_permits_per_key}),
            row.owner_name};
}

// The pool of the table's row for `owner_name`. A name no row carries is a bug in the holder: it
// stops here as an invariant rather than reaching the row's limits.
template <class Key, PoolOwner Owner>
OwnerPoolHandle<Key, Owner> new_named_owner_pool(std::string_view owner_name,
                                                 std::uint64_t idle_byte_limit = available_memory_budget()) {
    const auto row = owner_pool_row(owner_name);
    VESTRAL_ASSERT(row.has_value(), "every owner pool has its row in the owner pool table");
    return new_owner_pool<Key, Owner>(*row, idle_byte_limit);
}

// Drop-runtime: empties each pool in turn; a poisoned pool is left as it is.
template <class... Handles>
void purge_owner_pools(const Handles&... handles) {
    (clear_exclusive_owner_pool(handles.pool), ...);
}

// Release of one model: each pool in turn drops the idle owners built from the content id.
template <class... Handles>
void release_owner_pools(std::string_view content_id, const Handles&... handles) {
    (release_content_owners(handles.pool, content_id), ...);
}

}  // namespace vestral::pools
