#pragma once
// The decoder state a request needs and the inputs of one batched decode step.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vestral::serve_batch {

struct Seq2SeqStateAxis {
    size_t logical_positions = 0;
    size_t resident_positions = 0;
    size_t hard_position_cap = 0;
    bool operator==(const Seq2SeqStateAxis&) const = default;
};

// Requests share a batch runtime only when all six counts are equal.
struct Seq2SeqDecoderState {
    Seq2SeqStateAxis self_attention;
    Seq2SeqStateAxis cross_attention;
    bool operator==(const Seq2SeqDecoderState&) const = default;
};

std::string debug_string(const Seq2SeqStateAxis& axis);
std::string debug_string(const Seq2SeqDecoderState& state);

// One entry per row of the slot table, empty rows included.
struct ServeBatchStepInputs {
    std::vector<uint32_t> tokens;
    std::vector<uint64_t> positions;
    std::vector<uint64_t> total_token_counts;
};

}  // namespace vestral::serve_batch
