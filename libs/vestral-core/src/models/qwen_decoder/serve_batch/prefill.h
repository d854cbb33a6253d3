#pragma once
// The prompts of newly seated slots pushed through the decoder into their host key-value caches,
// and each slot's first greedy pick. Slots of one prompt length run as one multi-sequence prefill
// on a runtime with native grouped-query attention; otherwise each runs alone, in chunks through
// the prefill graph or token by token on the host.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "models/qwen_decoder/serve_batch/batch_types.h"
#include "models/qwen_decoder/whole_decoder.h"

namespace vestral::models::qwen_decoder {

// A slot to prefill and the caller's key for it (the run passes the row index).
struct QwenPrefillEntry {
    QwenServeBatchSlot* slot;
    std::uint64_t key;
};
struct QwenPrefillFailure {
    std::uint64_t key;
    ServeBatchError error;
};

// The chunk sizes that cover `rows` positions.
std::vector<std::uint64_t> qwen_prefill_chunk_plan(std::uint64_t rows, std::uint64_t chunk_rows, bool even_chunks);

// Failures in the order they occurred; an entry without one was prefilled (first token picked,
// or stopped at end of text).
std::vector<QwenPrefillFailure> prefill_qwen_serve_batch(QwenDecoderRuntime& decoder, std::span<const QwenPrefillEntry> entries);

// The shared greedy step on one logit row: a token and its score appended, or the stop reason set.
std::expected<void, ServeBatchError> qwen_slot_greedy_pick(QwenSlotDecodeState& state, std::vector<float> logits);

}  // namespace vestral::models::qwen_decoder
