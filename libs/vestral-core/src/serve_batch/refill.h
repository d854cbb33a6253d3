#pragma once
// Seating queued requests in the empty slots of a running batch, between two decode steps.
//
// Besides the slot-table hooks, a family type F supplies
// is_batch_compatible(const Request&, const Request&) -> bool,
// validate(Request) -> expected<SlotState<Request>, ServeBatchError> and
// seed_row(BatchRuntime&, size_t row, Request&) -> expected<void, ServeBatchError> (it may complete the
// request, as Whisper writes the language it detects).
#include <cstdio>
#include <deque>

#include "serve_batch/slot_table.h"

namespace vestral::serve_batch {

template <class F>
struct ServeBatchRequest {
    std::optional<execution::NativeExecutionScope> scope;
    ReplySender<ServeBatchReply<F>> reply;
    typename F::Request request;
    ggml_runtime::JobCancelToken control;
};

template <class F>
using DeferredQueue = std::deque<ServeBatchRequest<F>>;

template <class F>
using RequestReceiver = ChannelReceiver<ServeBatchRequest<F>>;

template <class F>
void answer(ServeBatchRequest<F>& request, ServeBatchReply<F> reply) {
    (void)std::move(request.reply).send(std::move(reply));
}

// The next request that may join a batch built around the template: the deferred queue is
// rotated once, then at most one request is read from the channel without waiting.
template <class F>
std::optional<ServeBatchRequest<F>> take_compatible_deferred_request(DeferredQueue<F>& deferred, RequestReceiver<F>& receiver,
                                                                     const typename F::Request& template_request) {
    for (size_t k = deferred.size(); k > 0; --k) {
        auto request = std::move(deferred.front());
        deferred.pop_front();
        if (F::is_batch_compatible(template_request, request.request)) return request;
        deferred.push_back(std::move(request));
    }
    auto received = receiver.try_receive();
    if (!received) return std::nullopt;
    if (F::is_batch_compatible(template_request, received->request)) return received;
    deferred.push_back(std::move(*received));
    return std::nullopt;
}

template <class F>
const typename F::Request* first_live_request(const SlotTable<F>& slots) {
    for (const auto& slot : slots)
        if (slot) return &slot->state.request;
    return nullptr;
}

// Runs `body` inside the batch scope when there is one; the previous scope comes back after.
template <class Body>
auto within_scope(const std::optional<execution::NativeExecutionScope>& scope, Body&& body) {
    std::optional<execution::PreviousNativeExecutionScope> previous;
    if (scope) previous.emplace(execution::enter_native_execution_scope(*scope));
    return body();
}

template <class F>
struct Newcomer {
    LiveSlot<SlotState<typename F::Request>, ServeBatchRequestContext<F>> slot;
    size_t index;
};

// Fills empty slots of a running batch with compatible queued requests. Each newcomer is
// validated and seeded alone; together they share one prefill that picks their first tokens.
// A newcomer stopped by its first token is answered instead of seated. Never starts a batch.
// True when a failed hook poisoned the runtime.
template <class F>
bool serve_batch_seed_slots(SlotTable<F>& slots, typename F::BatchRuntime& runtime, size_t prompt_len, DeferredQueue<F>& deferred,
                            RequestReceiver<F>& receiver, bool trace) {
    std::vector<Newcomer<F>> newcomers;
    bool poisoned = false;
    auto scopes_with = [&](const std::optional<execution::NativeExecutionScope>* extra) {
        auto scopes = live_scopes<F>(slots);
        for (const auto& n : newcomers) scopes.push_back(&n.slot.context.scope);
        if (extra) scopes.push_back(extra);
        return batch_context_of(scopes);
    };
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i]) continue;
        while (true) {
            const auto* live = first_live_request<F>(slots);
            if (!live) return poisoned;
            const typename F::Request template_request = *live;
            auto candidate = take_compatible_deferred_request<F>(deferred, receiver, template_request);
            if (!candidate) break;
            if (ggml_runtime::cancel_requested(candidate->control)) {
                answer<F>(*candidate, std::unexpected(ServeBatchError::decode_failed(std::string(kSlotCanceledMessage))));
                continue;
            }
            auto state = F::validate(std::move(candidate->request));
            if (!state) {
                answer<F>(*candidate, std::unexpected(std::move(state.error())));
                continue;
            }
            auto context = scopes_with(&candidate->scope);
            if (!context) {
                answer<F>(*candidate, std::unexpected(std::move(context.error())));
                continue;
            }
            auto seeded = within_scope(*context, [&] { return F::seed_row(runtime, i, state->request); });
            if (!seeded) {
                poisoned = poisoned || poisons_runtime(seeded.error());
                answer<F>(*candidate, std::unexpected(family_decode_failure(F::word, seeded.error())));
                continue;
            }
            newcomers.push_back({{std::move(*state), {std::move(candidate->scope), std::move(candidate->reply), std::move(candidate->control)}}, i});
            break;
        }
    }
    if (newcomers.empty()) return poisoned;

    auto prefilled = [&]() -> std::expected<void, ServeBatchError> {
        auto context = scopes_with(nullptr);
        if (!context) return std::unexpected(std::move(context.error()));
        return within_scope(*context, [&]() -> std::expected<void, ServeBatchError> {
            const auto prompt = F::greedy_request(newcomers.front().slot.state.request).prompt_tokens;
            if (prompt.empty() || prompt.size() != prompt_len)
                return std::unexpected(ServeBatchError::decode_failed("seq2seq serve batch refill prompt length changed during seed"));
            auto logits = F::prefill(runtime, prompt);
            if (!logits) return std::unexpected(family_decode_failure(F::word, logits.error()));
            for (auto& n : newcomers)
                if (auto stepped = step_slot_from_batch_logits<F>(n.slot.state, *logits, n.index, slots.size()); !stepped) return stepped;
            return {};
        });
    }();
    if (!prefilled) {
        const std::string text = serve_batch_error_text(F::word, prefilled.error());
        for (auto& n : newcomers) (void)std::move(n.slot.context.reply).send(std::unexpected(ServeBatchError::decode_failed(text)));
        return poisoned || poisons_runtime(prefilled.error());
    }
    for (auto& n : newcomers) {
        if (n.slot.state.finish == SlotFinishReason::Running) {
            slots[n.index] = std::move(n.slot);
            if (trace) std::fprintf(stderr, "vestral %.*s serve batch: refilled slot %zu\n", static_cast<int>(F::word.size()), F::word.data(), n.index);
        } else {
            (void)std::move(n.slot.context.reply).send(F::finish_slot(std::move(n.slot.state)));
        }
    }
    return poisoned;
}

}  // namespace vestral::serve_batch
