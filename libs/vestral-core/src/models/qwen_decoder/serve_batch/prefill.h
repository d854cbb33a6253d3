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

// Rows of one prefill chunk: 8 on the CPU or a GPU of a known vendor, else 1.
std::uint64_t qwen_prefill_chunk_rows(const QwenDecoderRuntime& decoder);
// HIP-like devices take even chunks only: an odd chunk of two or more rows loses its last row.
bool qwen_prefill_even_chunks(const QwenDecoderRuntime& decoder);
// The chunk sizes that cover `rows` positions.
std::vector<std::uint64_t> qwen_prefill_chunk_plan(std::uint64_t rows, std::uint64_t chunk_rows, bool even_chunks);

// Failures in the order they occurred; an entry without one was prefilled (first token picked,
// or stopped at end of text).
std::vector<QwenPrefillFailure> prefill_qwen_serve_batch(QwenDecoderRuntime& decoder, std::span<const QwenPrefillEntry> entries);
std::expected<void, ServeBatchError> prefill_qwen_serve_batch_slot(QwenServeBatchSlot& slot, QwenDecoderRuntime& decoder);

// A device prompt becomes host rows; host rows stay.
std::expected<void, ServeBatchError> ensure_slot_prompt_rows(QwenServeBatchSlot& slot, QwenDecoderRuntime& decoder);

// Appends rows [p, p + rows) of sequence j of n to the slot's host cache; returns the sequence's
// last hidden row.
std::expected<std::vector<float>, ServeBatchError> copy_prefill_rows_to_host_kv(QwenServeBatchSlot& slot, std::uint64_t j, std::uint64_t n,
                                                                                std::uint64_t p, std::uint64_t rows,
                                                                                const WholeDecoderStepOutput& output);

// The shared greedy step on one logit row: a token and its score appended, or the stop reason set.
std::expected<void, ServeBatchError> qwen_slot_greedy_pick(QwenSlotDecodeState& state, std::vector<float> logits);

// The logits of one final hidden row through the decoder's head.
std::expected<std::vector<float>, ServeBatchError> qwen_serve_batch_logits(QwenDecoderRuntime& decoder, const QwenServeBatchRequest& request,
                                                                           std::span<const float> hidden);

}  // namespace vestral::models::qwen_decoder
