/*
 * Handles the life of one row in the batch and the helpers around the row table. A request is
 * measured by qwen_slot_max_position, opened into a host cache and an empty decode state, and
 * later turned into a reply by finish_qwen_serve_batch_slot or an error. Both ways of emptying a
 * row meet in reply_qwen_serve_batch_slot, which frees the row, clears its resident data if asked
 * and sends the reply once. Further helpers shape errors, merge execution scopes and record memory
 * receipts for the shared decoder.
 */
#include "models/qwen_decoder/serve_batch/slots.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/unicode_trim.h"
#include "decoding/word_timestamps.h"
#include "memory_admission/execution_scope_reads.h"
#include "memory_admission/receipt_digest.h"
#include "models/qwen_decoder/reuse_graph.h"
#include "serve_batch/slot_table.h"

namespace vestral::models::qwen_decoder {

namespace {

ServeBatchError slot_max_position_failed(std::string text) {
    return qwen_batch_decode_failed(fmt::format("qwen serve batch max-position calculation failed: {}", text));
}

// There are three outcomes: text, an error from decoding, or no text at all. In the last case the
// ids themselves become the text, so the ids 12, 7 and 99 give "12 7 99".
std::expected<std::string, ServeBatchError> slot_token_text(const QwenServeBatchRequest& request, std::span<const std::uint32_t> ids) {
    if (!request.prepared_runtime) return std::unexpected(ServeBatchError::owner_failed("qwen serve batch job carries a non-qwen prepared runtime"));
    auto text = request.prepared_runtime->token_text(ids);
    if (!text) {
        std::string decimal;
        for (std::uint32_t id : ids) decimal += (decimal.empty() ? "" : " ") + std::to_string(id);
        return decimal;
    }
    return transform_error(std::move(*text), qwen_batch_decode_failed);
}

// The row's reply, the row emptied first; a row a decode step wrote is zeroed when `clear` is set.
void reply_qwen_serve_batch_slot(QwenSlots& slots, std::size_t index, QwenDecoderRuntime* decoder, bool clear, QwenServeBatchReply reply) {
    // Needs an occupied row, which both callers check. The slot is moved to a local first, so the
    // row is already free when the reply goes out and the reply channel outlives the reset.
    QwenServeBatchSlot slot = std::move(*slots[index]);
    slots[index].reset();
    if (clear && decoder != nullptr) {
        const std::uint64_t span = decoder->reuse_graph ? decoder->reuse_graph->fixed_kv_span : 0;
        // A row that cannot be zeroed turns even a finished result into an error, since the reply
        // is replaced before it is sent.
        if (auto zeroed = zero_batched_resident_kv_slot(*decoder, index, span); !zeroed) reply = std::unexpected(qwen_batch_graph_failure(zeroed.error()));
    }
    (void)std::move(slot.reply).send(std::move(reply));
}

}  // namespace

ServeBatchError qwen_batch_decode_failed(std::string text) { return ServeBatchError::decode_failed(std::move(text)); }

// A cancel is reported as such and leaves the poison flag alone. Any other graph error keeps its
// text and says whether the runtime can still be used.
ServeBatchError qwen_batch_graph_failure(const GgmlCpuGraphError& error) {
    if (error.kind == ggml_runtime::GraphErrorKind::ComputeCanceled) return ServeBatchError::canceled();
    ServeBatchError failure = ServeBatchError::decode_failed(error.to_string());
    failure.runtime_poisoned = ggml_runtime::poisons_runtime(error);
    return failure;
}

// Records at most once per state. Without a recording handle the flag stays unset, so a later call
// can still do it. Once the flag is set, a digest that fails ends the work for good, with the
// leases made so far kept.
void record_qwen_serve_batch_receipts(QwenServeBatchState& state) {
    if (state.receipt_recorded) return;
    const auto receipt = execution::recording_ledger_handle(state.receipt);
    if (!receipt) return;
    state.receipt_recorded = true;
    for (std::string_view kind : {"serve-batch.qwen.decoder-runtime", "serve-batch.qwen.logits-runtime"}) {
        const auto digest = execution::hash_receipt_label(receipt, "resource-kind", kind);
        if (!digest) return;
        execution::ResourceIdentity identity;
        identity.component = *digest;
        identity.lane_device = execution::SystemMemoryLane{};
        // The lease is stored in the state, so it is held along with the runtimes it accounts for
        // and not just during this call.
        state.receipt_records.push_back(execution::register_memory_lease(*receipt, std::move(identity), execution::current_job_token_slot()));
    }
}

std::string qwen_serve_batch_error_text(const ServeBatchError& error) { return serve_batch::serve_batch_error_text(kQwenServeBatchWord, error); }

// Counts the positions a job writes to its cache, which is one less than prompt plus generation
// because the last generated token is never fed back. A prompt of 100 with a budget of 50 makes
// 150 positions and a result of 149. That number must equal planned_positions exactly, since the
// cache is allocated by the plan.
std::expected<std::uint64_t, ServeBatchError> qwen_slot_max_position(const QwenServeBatchRequest& request) {
    const std::uint64_t n = request.greedy.prompt_tokens.size(), g = request.greedy.max_generated_tokens;
    std::uint64_t total = 0;
    const bool overflowed = __builtin_add_overflow(n, g, &total);
    // This wraps when total is 0, but then either the budget is 0 or the sum overflowed, and both
    // are refused before the value can be returned.
    const std::uint64_t last = total - 1;
    return FirstFailure<ServeBatchError>()
            .refuse_if(g == 0, [] { return slot_max_position_failed("causal decoder generation budget must contain at least one step"); })
            .refuse_if(overflowed,
                       [] {
                           return slot_max_position_failed(
                               "decoder-state capacity arithmetic overflowed during causal semantic prompt plus generation positions");
                       })
            .refuse_if(total > request.max_positions,
                       [&] {
                           return slot_max_position_failed(
                               fmt::format("decoder state '{}' semantic context requires prompt {} + generation {} = {} positions, exceeding model cap {}",
                                           "qwen3.decoder.self_kv", n, g, total, request.max_positions));
                       })
            .refuse_if(last < n,
                       [] { return slot_max_position_failed("decoder-state capacity arithmetic overflowed during causal prompt plus incremental cache writes"); })
            .refuse_if(last != request.planned_positions,
                       [&] {
                           return qwen_batch_decode_failed(
                               fmt::format("causal decoder runtime measured {} KV positions, but the planner proved {}", last, request.planned_positions));
                       })
        .result(last);
}

// Slot caches and dummy seeds both take their element type from here, which keeps all rows of a
// batch alike.
KvElementType qwen_serve_batch_kv_type(BackendClass backend_class, std::uint64_t head_dim) {
    const bool native_gqa = qwen_llm_native_gqa_enabled(backend_class == BackendClass::Gpu);
    return qwen_kv_cache_uses_q8(backend_class, head_dim, native_gqa, false) ? KvElementType::Q8_0 : KvElementType::F32;
}

// Checks come before the allocation, and the request is moved only in the final step, because g
// refers into it until then. The host cache is sized by planned_positions and not by the shared
// span, so a short job does not pay for the length of the batch.
std::expected<QwenOpenedSlot, ServeBatchError> open_qwen_serve_batch_slot(QwenServeBatchRequest request, std::uint64_t shared_span) {
    const auto& g = request.geometry;
    FirstFailure<ServeBatchError> run;
    const auto refuse_if = [&run](bool failed, const char* text) { run.refuse_if(failed, [text] { return qwen_batch_decode_failed(text); }); };
    refuse_if(g.n_layers == 0, "qwen serve batch requires at least one llm layer");
    refuse_if(shared_span == 0, "qwen serve batch requires a positive decode span");
    const std::uint64_t last = run.take([&] { return qwen_slot_max_position(request); });
    // Equality is required and not just enough room, so all slots of a batch have the same reserve
    // as the job that set the span.
    refuse_if(shared_span != request.stable_reserve, "qwen serve batch resident span does not match the job's stable reserve");
    refuse_if(shared_span < last, "qwen serve batch shared max-position span is smaller than this slot");
    auto cache = run.take([&] {
        return allocate_qwen_host_kv_cache("qwen3-asr.serve-batch.slot.self-kv.host", g.n_layers, request.planned_positions, g.n_kv_heads, g.head_dim,
                                           qwen_serve_batch_kv_type(request.backend_class, g.head_dim), false);
    }, qwen_batch_decode_failed);
    return std::move(run).result([&] {
        // The stop ids are read from the request, so they are collected before the next line moves
        // it away.
        std::vector<std::uint32_t> stop_ids = decoding::collect_stop_token_ids(request.greedy);
        return QwenOpenedSlot{std::move(cache), QwenSlotDecodeState{std::move(request), std::move(stop_ids), {}, {}, std::nullopt, 0, QwenSlotStop::Running}};
    });
}

// Leaves the slot state unchanged and builds the reply from copies. Any failure, of the text or of
// the word timestamps, makes the whole reply an error, so a caller never gets a partial result.
QwenServeBatchReply finish_qwen_serve_batch_slot(const QwenSlotDecodeState& state) {
    const QwenServeBatchRequest& request = state.request;
    FirstFailure<ServeBatchError> run;
    const std::string raw = run.take([&] { return slot_token_text(request, state.tokens); });
    QwenServeBatchResult result;
    // Trimming follows the text policy, so whitespace that is left at the ends once the policy has
    // been applied goes as well.
    result.text = std::string(trim_unicode_whitespace(decoding::apply_decode_text_policy(request.text_policy, raw)));
    result.tokens = state.tokens;
    // Timestamps are skipped after a failed text or when nothing is left after trimming, as there
    // are no words to place.
    if (run && request.word_timestamps && !result.text.empty()) {
        result.words = run.take([&] {
            return decoding::assign_seq2seq_word_timestamps(
                state.tokens, state.scores, 0.0f, request.audio_seconds, request.text_policy,
                [&request](std::span<const std::uint32_t> ids) {
                    return transform_error(slot_token_text(request, ids), [](const ServeBatchError& e) { return qwen_serve_batch_error_text(e); });
                });
        }, qwen_batch_decode_failed);
    }
    // A slot stopped by a degenerate repeat keeps the default finish value, which lets the
    // receiver tell it from the other stops.
    if (state.stop_state != QwenSlotStop::DegenerateRepeat) result.finish[0] = 2;
    return std::move(run).result(std::move(result));
}

void complete_qwen_serve_batch_slot(QwenSlots& slots, std::size_t index, QwenDecoderRuntime* decoder, bool clear) {
    // The reply is built as an argument, so it is complete before the called function moves the
    // slot out of the table.
    if (slots[index]) reply_qwen_serve_batch_slot(slots, index, decoder, clear, finish_qwen_serve_batch_slot(slots[index]->state));
}

// Does nothing for an empty row, so callers may go over the whole table, and a row that was
// already answered gets no second reply.
void fail_qwen_serve_batch_slot(QwenSlots& slots, std::size_t index, QwenDecoderRuntime* decoder, bool clear, ServeBatchError error) {
    if (slots[index]) reply_qwen_serve_batch_slot(slots, index, decoder, clear, std::unexpected(std::move(error)));
}

// The error is turned into text once and each row gets its own copy as a decode failure. The
// poison flag is not passed on, so the caller has to note it beforehand.
void fail_all_qwen_serve_batch_slots(QwenSlots& slots, const ServeBatchError& error) {
    const std::string text = qwen_serve_batch_error_text(error);
    for (std::size_t i = 0; i < slots.size(); ++i) fail_qwen_serve_batch_slot(slots, i, nullptr, false, qwen_batch_decode_failed(text));
}

// The pointers are in row order and lead into the table, so they are good only until a row is
// emptied or the table is resized. Their index is not the row number once a free row comes before
// them.
std::vector<const QwenServeBatchSlot*> live_qwen_slots(const QwenSlots& slots) {
    std::vector<const QwenServeBatchSlot*> live;
    for (const auto& slot : slots)
        if (slot) live.push_back(&*slot);
    return live;
}

std::size_t live_qwen_slot_count(const QwenSlots& slots) {
    return static_cast<std::size_t>(std::ranges::count_if(slots, [](const auto& s) { return s.has_value(); }));
}

// Only the scopes are looked at, and they are borrowed for the merge. The result fits just the
// slots passed in, so it has to be made again when the set changes.
std::expected<QwenBatchContext, ServeBatchError> merge_qwen_batch_context(const std::vector<const QwenServeBatchSlot*>& slots) {
    std::vector<const std::optional<execution::NativeExecutionScope>*> scopes;
    for (const QwenServeBatchSlot* slot : slots) scopes.push_back(&slot->scope);
    return transform_error(serve_batch::batch_context_of(scopes), [](const ServeBatchError& error) {
        const auto* refused = std::get_if<ServeBatchError::OwnerFailed>(&error.kind);
        // For an owner failure the bare message is taken, because the text is wrapped in a new
        // owner failure on the next line and would otherwise carry that wording twice.
        const std::string reason = refused ? refused->message : qwen_serve_batch_error_text(error);
        return ServeBatchError::owner_failed(fmt::format("qwen serve-batch execution lanes are incompatible: {}", reason));
    });
}

}  // namespace vestral::models::qwen_decoder
