#pragma once
// Jobs and slots of the Qwen serve batch: a job's last key-value position and the opening of its
// slot against the batch's shared span, the finishing of a slot into its result, the replies, and
// the batch's merged execution scope.
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "models/qwen_decoder/serve_batch/batch_types.h"

namespace vestral::models::qwen_decoder {

// The last position the request writes: prompt + budget - 1, checked against the model's cap and
// the planned positions.
std::expected<std::uint64_t, ServeBatchError> qwen_slot_max_position(const QwenServeBatchRequest& request);

// F32, or Q8_0 when the key-value policy quantizes the request's class and head width.
KvElementType qwen_serve_batch_kv_type(BackendClass backend_class, std::uint64_t head_dim);

// The slot's host cache, admitted against the host-memory budget while the slot lives.
struct QwenOpenedSlot {
    QwenHostKvCacheOwner host_kv;
    QwenSlotDecodeState state;
};
std::expected<QwenOpenedSlot, ServeBatchError> open_qwen_serve_batch_slot(QwenServeBatchRequest request, std::uint64_t shared_span);

// The text (after the request's text rule, trimmed), words when asked, and the finish values.
QwenServeBatchReply finish_qwen_serve_batch_slot(const QwenSlotDecodeState& state);

// Replies; a row written by a decode step is zeroed first when `clear` is set. An empty entry
// drops the error.
void complete_qwen_serve_batch_slot(QwenSlots& slots, std::size_t index, QwenDecoderRuntime* decoder, bool clear);
void fail_qwen_serve_batch_slot(QwenSlots& slots, std::size_t index, QwenDecoderRuntime* decoder, bool clear, ServeBatchError error);
// Every live slot gets the error's full text as a decode failure; no row is cleared.
void fail_all_qwen_serve_batch_slots(QwenSlots& slots, const ServeBatchError& error);

// The scope all the given slots run under; none when none carries one.
using QwenBatchContext = std::optional<execution::NativeExecutionScope>;
std::expected<QwenBatchContext, ServeBatchError> merge_qwen_batch_context(const std::vector<const QwenServeBatchSlot*>& slots);
std::vector<const QwenServeBatchSlot*> live_qwen_slots(const QwenSlots& slots);

std::size_t live_qwen_slot_count(const QwenSlots& slots);

ServeBatchError qwen_batch_decode_failed(std::string text);
// A graph's cancel is the request's cancel; any other graph failure is the decode's, marked when it
// poisoned the runtime.
ServeBatchError qwen_batch_graph_failure(const ggml_runtime::GgmlCpuGraphError& error);

// Records the decoder runtime, then the logits runtime, under "resource-kind" in the owner's
// receipt: once per owner, nothing without a recording receipt.
void record_qwen_serve_batch_receipts(QwenServeBatchState& state);

// The error's full text ("qwen serve batch ...").
std::string qwen_serve_batch_error_text(const ServeBatchError& error);

}  // namespace vestral::models::qwen_decoder
