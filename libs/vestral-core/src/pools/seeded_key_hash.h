#pragma once
// Hashing of pool and cache keys: each key type feeds its fields to a KeyStream (`feed_key`,
// found by argument-dependent lookup), and every map mixes in a seed of its own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/siphash13.h"
#include "execution/content_id.h"

namespace vestral::pools {

inline void feed_key(execution::KeyStream& stream, const std::string& key) { stream.text(key); }

struct HashSeed {
    std::uint64_t k0 = 0, k1 = 0;
};
// A fresh random seed for one map.
HashSeed random_hash_seed();

template <class Key>
struct SeededKeyHash {
    HashSeed seed = random_hash_seed();
    std::size_t operator()(const Key& key) const {
        SipHash13 hash(seed.k0, seed.k1);
        execution::KeyStream stream(hash);
        feed_key(stream, key);
        return static_cast<std::size_t>(hash.finish());
    }
};

}  // namespace vestral::pools
