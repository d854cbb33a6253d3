/*
 * Draws each hash seed from a per-thread generator, so no locking is needed.
 */
#include "pools/seeded_key_hash.h"

#include <random>

namespace vestral::pools {

HashSeed random_hash_seed() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return {generator(), generator()};
}

}  // namespace vestral::pools
