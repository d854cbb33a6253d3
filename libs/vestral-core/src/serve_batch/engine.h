#pragma once
// The owner loop of a serve batch: one thread owns a family's resident runtime and serves the
// requests that arrive on its channel, compatible ones decoded together as the rows of a batch,
// a lone one serially. Every request gets exactly one reply.
//
// Besides the hooks of the refill and the rebucket, a family type F supplies Resident, the part
// of its runtime the serial decoder lives in, and
// run_serial(Resident&, const Request&) -> expected<Output, ServeBatchError>.
#include <bit>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "serve_batch/lease_handoff.h"
#include "serve_batch/rebucket.h"

namespace vestral::serve_batch {

struct ServeBatchConfig {
    std::chrono::nanoseconds admission_window = std::chrono::milliseconds(2);
    std::chrono::nanoseconds submit_deadline = std::chrono::seconds(1);
    std::chrono::nanoseconds reply_timeout = std::chrono::seconds(1800);
    size_t max_batch = 8;
    size_t queue_capacity = 8;
    bool trace = false;
};

// Lives as long as the engine. `runtimes.publish` is empty when the runtime keeps no receipt.
template <class F>
struct ServeBatchResidentRuntime {
    typename F::Resident resident;
    ServeBatchRuntimes<F> runtimes;
    // Applies a value handed over by the lane to the runtime's lease record; empty without one.
    std::function<void(ServeBatchLeaseHandoff::Value)> settle_lease;
    ServeBatchLeaseGuard serial_runtime_guard;
    // Set by a failure that poisoned the runtime: the engine ends once the pass is answered.
    bool poisoned = false;
    void note(const ServeBatchError& error) { poisoned = poisoned || poisons_runtime(error); }
};

template <class F>
ServeBatchLeaseGuard publish_serve_batch_lease(const ServeBatchResidentRuntime<F>& resident, std::string label) {
    if (!resident.runtimes.publish) return {};
    return resident.runtimes.publish(std::move(label));
}

// The requests of the next pass, all compatible with the first: the pending queue is scanned once,
// then the channel is read until the window after the scan closes. Incompatible ones wait in the
// pending queue. None once the channel is disconnected and nothing is pending.
template <class F>
std::optional<std::vector<ServeBatchRequest<F>>> serve_batch_take_requests(DeferredQueue<F>& pending, RequestReceiver<F>& receiver,
                                                                           size_t max_batch, std::chrono::nanoseconds admission_window) {
    std::optional<ServeBatchRequest<F>> first;
    if (!pending.empty()) {
        first.emplace(std::move(pending.front()));
        pending.pop_front();
    } else {
        first = receiver.receive();
        if (!first) return std::nullopt;
    }
    std::vector<ServeBatchRequest<F>> taken;
    taken.reserve(std::max<size_t>(max_batch, 1));
    taken.push_back(std::move(*first));
    auto offer = [&](ServeBatchRequest<F> candidate) {
        if (F::is_batch_compatible(taken.front().request, candidate.request)) {
            taken.push_back(std::move(candidate));
        } else {
            pending.push_back(std::move(candidate));
        }
    };
    for (size_t n = pending.size(); n > 0 && taken.size() < max_batch; --n) {
        auto candidate = std::move(pending.front());
        pending.pop_front();
        offer(std::move(candidate));
    }
    const auto deadline = std::chrono::steady_clock::now() + admission_window;
    while (taken.size() < max_batch && std::chrono::steady_clock::now() < deadline) {
        auto received = receiver.receive_until(deadline);
        if (!received) break;
        offer(std::move(*received));
    }
    return taken;
}

template <class F>
size_t live_slot_count(const SlotTable<F>& slots) {
    return static_cast<size_t>(std::ranges::count_if(slots, [](const auto& s) { return s.has_value(); }));
}

// Runs one request on the resident runtime under its own scope and answers it. The first serial
// run of a runtime that keeps a receipt records the serial runtime's lease, kept for the engine's life.
template <class F>
void serve_batch_run_serial(ServeBatchResidentRuntime<F>& resident, const std::optional<execution::NativeExecutionScope>& scope,
                            const typename F::Request& request, ReplySender<ServeBatchReply<F>> reply) {
    auto result = within_scope(scope, [&] { return F::run_serial(resident.resident, request); });
    if (!result) resident.note(result.error());
    if (!resident.serial_runtime_guard) resident.serial_runtime_guard = publish_serve_batch_lease(resident, "serve-batch.serial-runtime");
    (void)std::move(reply).send(std::move(result));
}

template <class F>
struct ScopedBatchRuntime {
    std::optional<execution::NativeExecutionScope> scope;
    typename F::BatchRuntime* runtime;
};

// The batch's scope as its live slots give it now, and the runtime for the table's length, built
// or checked under that scope with the first live request as template.
template <class F>
std::expected<ScopedBatchRuntime<F>, ServeBatchError> current_batch_runtime(ServeBatchResidentRuntime<F>& resident, const SlotTable<F>& slots) {
    auto scope = serve_batch_context<F>(slots);
    if (!scope) return std::unexpected(std::move(scope.error()));
    const typename F::Request template_request = *first_live_request<F>(slots);
    auto runtime = within_scope(*scope, [&] {
        return serve_batch_runtime_for_width<F>(resident.runtimes.cache, resident.runtimes.publish, template_request, slots.size());
    });
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    return ScopedBatchRuntime<F>{std::move(*scope), *runtime};
}

// Seeds every live row and runs the shared prompt; a row that cannot be seeded fails only its slot.
template <class F>
std::expected<void, ServeBatchError> start_serve_batch(ServeBatchResidentRuntime<F>& resident, SlotTable<F>& slots) {
    auto batch = current_batch_runtime<F>(resident, slots);
    if (!batch) return std::unexpected(std::move(batch.error()));
    for (size_t k = 0; k < slots.size(); ++k) {
        if (!slots[k]) continue;
        auto seeded = within_scope(batch->scope, [&] { return F::seed_row(*batch->runtime, k, slots[k]->state.request); });
        if (!seeded) {
            resident.note(seeded.error());
            fail_serve_batch_slot<F>(slots, k, family_decode_failure(F::word, seeded.error()));
        }
    }
    if (live_slot_count<F>(slots) == 0) return {};
    const auto prompt = F::greedy_request(*first_live_request<F>(slots)).prompt_tokens;
    return within_scope(batch->scope, [&] { return prefill_first_tokens<F>(slots, *batch->runtime, prompt); });
}

// One turn of the step loop; false once the batch has ended (no live slot left, or a fail-all).
template <class F>
bool serve_batch_step(ServeBatchResidentRuntime<F>& resident, SlotTable<F>& slots, RequestReceiver<F>& receiver,
                      DeferredQueue<F>& deferred, const ServeBatchConfig& config, size_t prompt_len) {
    auto live = [&] { return live_slot_count<F>(slots) > 0; };
    auto failed = [&](ServeBatchError error) {
        resident.note(error);
        fail_all_serve_batch_slots<F>(slots, std::move(error));
        return false;
    };
    cancel_fired_slots<F>(slots);
    retire_exhausted_slots<F>(slots);
    if (!live()) return false;

    auto refill = current_batch_runtime<F>(resident, slots);
    if (!refill) return failed(std::move(refill.error()));
    if (serve_batch_seed_slots<F>(slots, *refill->runtime, prompt_len, deferred, receiver, config.trace)) resident.poisoned = true;
    retire_exhausted_slots<F>(slots);
    if (!live()) return false;

    if (auto admitted = serve_batch_admit_arrivals<F>(resident.runtimes, slots, receiver, deferred, config.max_batch, prompt_len, config.trace);
        !admitted)
        return failed(std::move(admitted.error()));
    retire_stopped_slots<F>(slots);
    retire_exhausted_slots<F>(slots);
    if (!live()) return false;

    if (auto shrunk = shrink_sparse_batch<F>(resident.runtimes, slots, config.max_batch, prompt_len, config.trace); !shrunk)
        return failed(std::move(shrunk.error()));
    auto inputs = gather_serve_batch_step_inputs<F>(slots, prompt_len);
    if (!inputs) return failed(std::move(inputs.error()));

    auto batch = current_batch_runtime<F>(resident, slots);
    if (!batch) return failed(std::move(batch.error()));
    auto logits = within_scope(batch->scope, [&] { return F::decode_step(*batch->runtime, *inputs); });
    if (!logits) return failed(family_decode_failure(F::word, logits.error()));
    if (auto applied = apply_batch_step_logits<F>(slots, *logits); !applied) return failed(std::move(applied.error()));
    retire_stopped_slots<F>(slots);
    return live();
}

// Decodes the table's live requests together until every one is answered.
template <class F>
void run_serve_batch(ServeBatchResidentRuntime<F>& resident, SlotTable<F>& slots, RequestReceiver<F>& receiver, DeferredQueue<F>& deferred,
                     const ServeBatchConfig& config) {
    const size_t live = live_slot_count<F>(slots);
    const size_t width = live < config.max_batch ? std::min(config.max_batch, std::bit_ceil(live)) : live;
    if (slots.size() < width) slots.resize(width);
    const size_t prompt_len = F::greedy_request(*first_live_request<F>(slots)).prompt_tokens.size();
    if (auto started = start_serve_batch<F>(resident, slots); !started) {
        resident.note(started.error());
        fail_all_serve_batch_slots<F>(slots, std::move(started.error()));
        return;
    }
    retire_stopped_slots<F>(slots);
    cancel_fired_slots<F>(slots);
    while (serve_batch_step<F>(resident, slots, receiver, deferred, config, prompt_len)) {
    }
}

// One pass over requests taken together: validated into slots, then run serially when one is left
// and as a batch otherwise.
template <class F>
void serve_batch_pass(ServeBatchResidentRuntime<F>& resident, std::vector<ServeBatchRequest<F>> taken, RequestReceiver<F>& receiver,
                      DeferredQueue<F>& deferred, const ServeBatchConfig& config) {
    if (taken.size() == 1) {
        auto& only = taken.front();
        serve_batch_run_serial<F>(resident, only.scope, only.request, std::move(only.reply));
        return;
    }
    SlotTable<F> slots;
    slots.reserve(taken.size());
    for (auto& request : taken) {
        auto state = F::validate(std::move(request.request));
        if (!state) {
            answer<F>(request, std::unexpected(std::move(state.error())));
            continue;
        }
        slots.push_back(LiveSlot<SlotState<typename F::Request>, ServeBatchRequestContext<F>>{
            std::move(*state), {std::move(request.scope), std::move(request.reply), std::move(request.control)}});
    }
    cancel_fired_slots<F>(slots);
    const size_t live = live_slot_count<F>(slots);
    if (live == 0) return;
    if (live == 1) {
        auto& slot = **std::ranges::find_if(slots, [](const auto& s) { return s.has_value(); });
        serve_batch_run_serial<F>(resident, slot.context.scope, slot.state.request, std::move(slot.context.reply));
        return;
    }
    run_serve_batch<F>(resident, slots, receiver, deferred, config);
}

// The owner loop; returns once the channel is disconnected and every pending request is answered,
// or after a pass whose runtime was poisoned: the requests still waiting are then dropped, so
// their callers read "disconnected", and the lane reads as gone.
template <class F>
void run_serve_batch_engine(RequestReceiver<F> receiver, ServeBatchConfig config, std::shared_ptr<ServeBatchLeaseHandoff> handoff,
                            ServeBatchResidentRuntime<F> resident) {
    DeferredQueue<F> pending;
    while (true) {
        if (auto value = handoff->take(); value && resident.settle_lease) resident.settle_lease(*value);
        auto taken = serve_batch_take_requests<F>(pending, receiver, config.max_batch, config.admission_window);
        if (!taken) break;
        if (config.trace)
            std::fprintf(stderr, "vestral %.*s serve batch: drained %zu request(s)\n", static_cast<int>(F::word.size()), F::word.data(),
                         taken->size());
        const auto session_state = publish_serve_batch_lease(
            resident, "serve-batch.session-state:active-slots=" + std::to_string(taken->size()) + ":max-batch=" + std::to_string(config.max_batch));
        DeferredQueue<F> deferred;
        serve_batch_pass<F>(resident, std::move(*taken), receiver, deferred, config);
        if (resident.poisoned) break;
        for (auto& request : deferred) pending.push_back(std::move(request));
    }
    handoff->close();
}

}  // namespace vestral::serve_batch
