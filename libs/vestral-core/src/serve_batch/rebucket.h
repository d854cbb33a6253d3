/*
 * Resizes a running batch in two directions, both ending in the same rebuild. Shrinking compacts
 * the live slots, while admitting appends queued requests and pads with empty slots; each then
 * calls the rebucket step, which takes the new width from the slot table itself. The table must
 * therefore have its final size before that call. A failed rebuild does not restore the old table:
 * the error goes to the caller with the slots already rearranged.
 */
#pragma once
// Changing the width of a running batch: the live slots go on in the runtime of the new width,
// their rows rebuilt from what each slot holds (request, shared prompt, generated tokens).
//
// Besides the hooks of the slot table, the refill and the runtime cache, a family type F supplies
// decoder_state(const Request&) -> const Seq2SeqDecoderState&,
// decode_step(BatchRuntime&, const ServeBatchStepInputs&) -> expected<std::vector<float>, ServeBatchError> and
// on_rebucket_runtime(BatchRuntime&), run as soon as the runtime of the new width is obtained.
#include <bit>
#include <cstdio>

#include "serve_batch/refill.h"
#include "serve_batch/runtime_cache.h"

namespace vestral::serve_batch {

template <class F>
struct ServeBatchRuntimes {
    ServeBatchRuntimeCache<F> cache;
    ServeBatchLeasePublisher publish;
};

// The width for `rows` requests: the next power of two, capped at max_batch, never below rows.
inline size_t serve_batch_width_for(size_t rows, size_t max_batch) {
    // With a maximum of 8, 5 rows give 8 and 9 rows stay 9; with a maximum of 6, 5 rows give 6.
    // Returning early also keeps bit_ceil away from row counts at or above the maximum.
    if (rows >= max_batch) return rows;
    return std::max(rows, std::min(std::bit_ceil(rows), max_batch));
}

// Rebuilds the rows in three passes: seed each live row, run one shared prefill, then feed the
// tokens already generated back in at their old positions. Slots without tokens take their first
// one from the prefill. All of it runs inside the scope combined from the slots.
template <class F>
std::expected<void, ServeBatchError> serve_batch_rebucket(ServeBatchRuntimes<F>& runtimes, SlotTable<F>& slots, size_t prompt_len) {
    auto context = serve_batch_context<F>(slots);
    if (!context) return std::unexpected(std::move(context.error()));
    return within_scope(*context, [&]() -> std::expected<void, ServeBatchError> {
        const auto* live = first_live_request<F>(slots);
        if (!live) return std::unexpected(ServeBatchError::owner_failed("seq2seq serve batch rebucket has no active slots"));
        // A copy, because seed_row below receives the slot's own request and may change it while
        // the template and its prompt are still in use.
        const typename F::Request template_request = *live;
        const auto& prompt = F::greedy_request(template_request).prompt_tokens;
        // One prefill serves all rows and the replay starts at prompt_len, so a prompt of another
        // length would put the replayed tokens at wrong positions.
        if (prompt.empty() || prompt.size() != prompt_len)
            return std::unexpected(ServeBatchError::decode_failed("seq2seq serve batch rebucket prompt length changed"));
        const size_t width = slots.size();
        auto runtime = serve_batch_runtime_for_width<F>(runtimes.cache, runtimes.publish, template_request, width);
        if (!runtime) return std::unexpected(std::move(runtime.error()));
        F::on_rebucket_runtime(**runtime);
        auto hook_failed = [](const ServeBatchError& e) { return std::unexpected(family_decode_failure(F::word, e)); };

        for (size_t i = 0; i < width; ++i)
            if (slots[i])
                if (auto seeded = F::seed_row(**runtime, i, slots[i]->state.request); !seeded) return hook_failed(seeded.error());
        auto logits = F::prefill(**runtime, prompt);
        if (!logits) return hook_failed(logits.error());
        size_t replay_len = 0;
        for (size_t i = 0; i < width; ++i) {
            if (!slots[i]) continue;
            auto& state = slots[i]->state;
            // Only a slot without tokens, such as one just admitted, picks from these logits; the
            // others made that choice earlier and must not make it twice. A slot that finishes on
            // this step stays in the table unanswered.
            if (state.generated_tokens.empty())
                if (auto stepped = step_slot_from_batch_logits<F>(state, *logits, i, width); !stepped) return stepped;
            // The newest token is left unfed, as input for the slot's next decode step: 3
            // generated tokens need 2 replay steps. The emptiness test keeps the subtraction from
            // wrapping when the step above added no token.
            if (!state.generated_tokens.empty()) replay_len = std::max(replay_len, state.generated_tokens.size() - 1);
        }
        if (replay_len == 0) return {};

        // Rows with nothing to feed write a throw-away token at the last position of their window.
        const size_t logical = F::decoder_state(template_request).self_attention.logical_positions;
        if (logical == 0) return std::unexpected(ServeBatchError::decode_failed("seq2seq serve batch rebucket requires non-empty context"));
        const uint64_t dummy = logical - 1;
        // The throw-away position must lie beyond the prompt, or filler writes would overwrite
        // prompt entries. With a prompt of 4, a window of 5 passes with position 4, and a window
        // of 4 is refused.
        if (dummy < prompt_len) return std::unexpected(ServeBatchError::decode_failed("seq2seq serve batch rebucket has no dummy KV row"));
        for (size_t t = 0; t < replay_len; ++t) {
            ServeBatchStepInputs inputs;
            inputs.tokens.reserve(width);
            inputs.positions.reserve(width);
            inputs.total_token_counts.reserve(width);
            for (const auto& slot : slots) {
                // For a prompt of 4 and tokens a, b, c, step 0 feeds a at position 4 with total 5,
                // and step 1 feeds b at position 5 with total 6. A slot holding two tokens is fed
                // at step 0 and gets filler at step 1. Comparing t + 1 also covers an empty list
                // without underflow.
                if (!slot || t + 1 >= slot->state.generated_tokens.size()) {
                    inputs.tokens.push_back(0);
                    inputs.positions.push_back(dummy);
                    inputs.total_token_counts.push_back(dummy + 1);
                    continue;
                }
                const auto position = checked_add<uint64_t>(prompt_len, t);
                if (!position) return std::unexpected(ServeBatchError::decode_failed("seq2seq serve batch rebucket position overflowed"));
                const auto total = checked_add<uint64_t>(*position, 1);
                if (!total) return std::unexpected(ServeBatchError::decode_failed("seq2seq serve batch rebucket total overflowed"));
                inputs.tokens.push_back(slot->state.generated_tokens[t]);
                inputs.positions.push_back(*position);
                inputs.total_token_counts.push_back(*total);
            }
            // The returned logits are dropped, since the tokens that follow are already known; the
            // step is run for what it writes into the runtime.
            if (auto stepped = F::decode_step(**runtime, inputs); !stepped) return hook_failed(stepped.error());
        }
        return {};
    });
}

// Narrows a batch whose slots have emptied, never below two rows.
template <class F>
std::expected<void, ServeBatchError> shrink_sparse_batch(ServeBatchRuntimes<F>& runtimes, SlotTable<F>& slots, size_t max_batch,
                                                         size_t prompt_len, bool trace) {
    const size_t n = slots.size();
    const size_t live = static_cast<size_t>(std::ranges::count_if(slots, [](const auto& s) { return s.has_value(); }));
    if (n == 0 || live == 0 || live == n) return {};
    // Of 8 slots with 3 live the target is 4, but with 5 live it is still 8 and nothing changes.
    // The floor of two leaves a two-row batch with one live slot alone.
    const size_t target = serve_batch_width_for(std::max<size_t>(live, 2), max_batch);
    if (target >= n) return {};
    // Compaction comes first because the rebuild reads its width and row order from the table.
    slots = compact_serve_batch_slots(std::move(slots), target);
    if (auto rebucketed = serve_batch_rebucket<F>(runtimes, slots, prompt_len); !rebucketed) return rebucketed;
    if (trace) std::fprintf(stderr, "vestral %.*s serve batch: shrank %zu->%zu slot(s)\n", static_cast<int>(F::word.size()), F::word.data(), n, target);
    return {};
}

// Widens a full batch with compatible queued requests, up to max_batch.
template <class F>
std::expected<void, ServeBatchError> serve_batch_admit_arrivals(ServeBatchRuntimes<F>& runtimes, SlotTable<F>& slots,
                                                                RequestReceiver<F>& receiver, DeferredQueue<F>& deferred, size_t max_batch,
                                                                size_t prompt_len, bool trace) {
    const size_t width = slots.size();
    const size_t live = static_cast<size_t>(std::ranges::count_if(slots, [](const auto& s) { return s.has_value(); }));
    // A batch with empty slots is left alone: only a full one is widened. The width test also
    // keeps max_batch - width below from wrapping.
    if (live == 0 || width >= max_batch || live != width) return {};
    const typename F::Request template_request = *first_live_request<F>(slots);
    std::vector<LiveSlot<SlotState<typename F::Request>, ServeBatchRequestContext<F>>> admitted;
    while (admitted.size() < max_batch - width) {
        auto candidate = take_compatible_deferred_request<F>(deferred, receiver, template_request);
        if (!candidate) break;
        // Refused candidates are answered at once and take no seat, so the loop goes on to the
        // next one.
        if (ggml_runtime::cancel_requested(candidate->control)) {
            answer<F>(*candidate, std::unexpected(ServeBatchError::decode_failed(std::string(kSlotCanceledMessage))));
            continue;
        }
        // The candidate's scope is checked together with the live and already admitted ones, since
        // the rebuild needs one context for them all. A mismatch found here costs one request;
        // found there, it would fail the whole rebuild. The list is made anew on each pass because
        // push_back may move the admitted entries it points to.
        auto scopes = live_scopes<F>(slots);
        for (const auto& a : admitted) scopes.push_back(&a.context.scope);
        scopes.push_back(&candidate->scope);
        if (auto context = batch_context_of(scopes); !context) {
            answer<F>(*candidate, std::unexpected(std::move(context.error())));
            continue;
        }
        // Validation consumes the request but not the reply sender, so a failure can still be
        // answered.
        auto state = F::validate(std::move(candidate->request));
        if (!state) {
            answer<F>(*candidate, std::unexpected(std::move(state.error())));
            continue;
        }
        admitted.push_back({std::move(*state), {std::move(candidate->scope), std::move(candidate->reply), std::move(candidate->control)}});
    }
    if (admitted.empty()) return {};
    const size_t target = serve_batch_width_for(width + admitted.size(), max_batch);
    for (auto& slot : admitted) slots.emplace_back(std::move(slot));
    // Adds empty slots at the end and drops none, because the target is at least the number of
    // rows. Four live slots plus one admitted, with a maximum of 8, give 8 slots of which 3 are
    // empty; the earlier slots keep their indices.
    slots.resize(target);
    if (auto rebucketed = serve_batch_rebucket<F>(runtimes, slots, prompt_len); !rebucketed) return rebucketed;
    if (trace)
        std::fprintf(stderr, "vestral %.*s serve batch: rebucketed %zu->%zu slot(s)\n", static_cast<int>(F::word.size()), F::word.data(), width, target);
    return {};
}

}  // namespace vestral::serve_batch
