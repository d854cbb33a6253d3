#pragma once
// The incremental self-attention cache rule of a seq2seq decoder: the prefill writes any number
// of tokens from position 0, every later step exactly one token at the next free position.
#include <cstddef>
#include <expected>
#include <string>

namespace vestral::decoding {

struct SelfKvCacheShape {
    std::size_t positions = 0;
    std::size_t layers = 0;
    std::size_t hidden = 0;
};

struct SelfKvStep {
    std::size_t next_position = 0;  // the cache's next free position
    std::size_t layer = 0;
    std::size_t hidden = 0;         // of the graph being built
    std::size_t tokens = 0;
    std::size_t offset = 0;         // first position written
    std::size_t end = 0;            // end of the attended range, at least offset + tokens
    std::size_t heads = 1;
};

// The first refusal as text; the decoder reports it as invalid execution input.
std::expected<void, std::string> check_self_kv_incremental_step(const SelfKvCacheShape& cache, const SelfKvStep& step);

}  // namespace vestral::decoding
