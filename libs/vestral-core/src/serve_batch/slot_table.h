#pragma once
// The slot table of a serve batch and what the engine does to it between decode steps: answer
// finished, cancelled or failed requests exactly once, gather the next step's inputs and hand
// each live slot its row of the batch logits.
//
// A family type F supplies: Request, Output, BatchRuntime; greedy_request(const Request&);
// finish_slot(SlotState<Request>) -> expected<Output, ServeBatchError>;
// greedy_step(SlotState<Request>&, std::vector<float>) -> expected<void, ServeBatchError>;
// prefill(BatchRuntime&, std::span<const uint32_t>) -> expected<std::vector<float>, ServeBatchError>.
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "common/checked_math.h"
#include "common/mpsc_channel.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/job_cancel.h"
#include "serve_batch/context_merge.h"
#include "serve_batch/decoder_state.h"
#include "serve_batch/serve_batch_error.h"
#include "serve_batch/slot.h"

namespace vestral::serve_batch {

template <class F>
using ServeBatchReply = std::expected<typename F::Output, ServeBatchError>;

template <class F>
struct ServeBatchRequestContext {
    std::optional<execution::NativeExecutionScope> scope;
    ReplySender<ServeBatchReply<F>> reply;
    ggml_runtime::JobCancelToken control;
};

template <class F>
using SlotTable = std::vector<ServeBatchSlot<SlotState<typename F::Request>, ServeBatchRequestContext<F>>>;

inline constexpr std::string_view kSlotCanceledMessage = "seq2seq serve batch slot canceled by transcription control";

// Answers the slot's request with its finished output (or the finish hook's error) and empties it.
template <class F>
void finish_serve_batch_slot(SlotTable<F>& slots, size_t index) {
    auto slot = std::exchange(slots[index], std::nullopt);
    if (!slot) return;
    (void)std::move(slot->context.reply).send(F::finish_slot(std::move(slot->state)));
}

template <class F>
void fail_serve_batch_slot(SlotTable<F>& slots, size_t index, ServeBatchError error) {
    auto slot = std::exchange(slots[index], std::nullopt);
    if (!slot) return;
    (void)std::move(slot->context.reply).send(std::unexpected(std::move(error)));
}

template <class F>
void retire_stopped_slots(SlotTable<F>& slots) {
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i] && slots[i]->state.finish != SlotFinishReason::Running) finish_serve_batch_slot<F>(slots, i);
}

// A slot that spent its token budget reports the budget, as the same request run alone does.
template <class F>
void retire_exhausted_slots(SlotTable<F>& slots) {
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) continue;
        auto& state = slots[i]->state;
        if (state.generated_tokens.size() < F::greedy_request(state.request).max_generated_tokens) continue;
        if (state.finish == SlotFinishReason::Running) state.finish = SlotFinishReason::TokenBudget;
        finish_serve_batch_slot<F>(slots, i);
    }
}

template <class F>
void cancel_fired_slots(SlotTable<F>& slots) {
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i] && ggml_runtime::cancel_requested(slots[i]->context.control))
            fail_serve_batch_slot<F>(slots, i, ServeBatchError::decode_failed(std::string(kSlotCanceledMessage)));
}

template <class F>
void fail_all_serve_batch_slots(SlotTable<F>& slots, ServeBatchError error) {
    const std::string text = serve_batch_error_text(F::word, error);
    for (size_t i = 0; i < slots.size(); ++i) fail_serve_batch_slot<F>(slots, i, ServeBatchError::decode_failed(text));
}

// Every live slot feeds its last generated token; empty rows feed token 0 at position 0.
template <class F>
std::expected<ServeBatchStepInputs, ServeBatchError> gather_serve_batch_step_inputs(const SlotTable<F>& slots, uint64_t prompt_len) {
    ServeBatchStepInputs inputs;
    inputs.tokens.reserve(slots.size());
    inputs.positions.reserve(slots.size());
    inputs.total_token_counts.reserve(slots.size());
    for (const auto& slot : slots) {
        if (!slot) {
            inputs.tokens.push_back(0);
            inputs.positions.push_back(0);
            inputs.total_token_counts.push_back(1);
            continue;
        }
        const auto& generated = slot->state.generated_tokens;
        if (generated.empty()) return std::unexpected(ServeBatchError::decode_failed("seq2seq serve batch generated token history is empty"));
        const auto total = checked_add<uint64_t>(prompt_len, generated.size());
        if (!total) return std::unexpected(ServeBatchError::decode_failed("seq2seq serve batch token count overflowed"));
        inputs.tokens.push_back(generated.back());
        inputs.positions.push_back(*total - 1);
        inputs.total_token_counts.push_back(*total);
    }
    return inputs;
}

// Checks the block is width x vocabulary, then steps the slot on a copy of its row.
template <class F>
std::expected<void, ServeBatchError> step_slot_from_batch_logits(SlotState<typename F::Request>& state, std::span<const float> logits,
                                                                 size_t row, size_t width) {
    const size_t vocab = F::greedy_request(state.request).vocab_size;
    const auto expected = checked_mul(width, vocab);
    if (!expected) return std::unexpected(ServeBatchError::decode_failed("seq2seq serve batch logits length overflowed"));
    if (logits.size() != *expected)
        return std::unexpected(ServeBatchError::decode_failed(
            "seq2seq serve batch logits width mismatch: got " + std::to_string(logits.size()) + ", expected " + std::to_string(*expected)));
    const auto offset = checked_mul(row, vocab);
    if (!offset) return std::unexpected(ServeBatchError::decode_failed("seq2seq serve batch logits offset overflowed"));
    const auto end = checked_add(*offset, vocab);
    if (!end) return std::unexpected(ServeBatchError::decode_failed("seq2seq serve batch logits end overflowed"));
    if (*end > logits.size()) return std::unexpected(ServeBatchError::decode_failed("seq2seq serve batch logits slice out of bounds"));
    return F::greedy_step(state, std::vector<float>(logits.begin() + *offset, logits.begin() + *end));
}

// Stops at the first failure: earlier slots keep their new token, later ones are untouched.
template <class F>
std::expected<void, ServeBatchError> apply_batch_step_logits(SlotTable<F>& slots, std::span<const float> logits) {
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) continue;
        if (auto stepped = step_slot_from_batch_logits<F>(slots[i]->state, logits, i, slots.size()); !stepped) return stepped;
    }
    return {};
}

template <class F>
std::expected<void, ServeBatchError> prefill_first_tokens(SlotTable<F>& slots, typename F::BatchRuntime& runtime,
                                                          std::span<const uint32_t> prompt) {
    auto logits = F::prefill(runtime, prompt);
    if (!logits) return std::unexpected(family_decode_failure(F::word, logits.error()));
    return apply_batch_step_logits<F>(slots, *logits);
}

// The scopes that requests captured, in batch order (live slots first, then newcomers): none
// when no request captured one; all must have one and share it otherwise.
std::expected<std::optional<execution::NativeExecutionScope>, ServeBatchError> batch_context_of(
    const std::vector<const std::optional<execution::NativeExecutionScope>*>& captured);

template <class F>
std::vector<const std::optional<execution::NativeExecutionScope>*> live_scopes(const SlotTable<F>& slots) {
    std::vector<const std::optional<execution::NativeExecutionScope>*> out;
    for (const auto& slot : slots)
        if (slot) out.push_back(&slot->context.scope);
    return out;
}

// The one scope the batch's graph calls run under.
template <class F>
std::expected<std::optional<execution::NativeExecutionScope>, ServeBatchError> serve_batch_context(const SlotTable<F>& slots) {
    return batch_context_of(live_scopes<F>(slots));
}

}  // namespace vestral::serve_batch
