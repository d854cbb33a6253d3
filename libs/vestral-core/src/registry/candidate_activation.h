#pragma once
// Candidate activation of an auxiliary runtime. Each attempt on one execution candidate runs as a
// transaction on the calling thread: it installs its own failure observation, telemetry, scope
// and cache journal, reserves, runs its operation once, checks that the graphs ran on the
// candidate's provider, then commits or rolls its journal back; the thread's slots come back on
// every path. Any stage failure recorded inside the attempt fails it, whatever the operation
// returned. The drivers chain attempts over the ordered candidate list.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "execution/activation_attempt.h"
#include "execution/cache_journal.h"
#include "execution/execution_device.h"
#include "execution/native_execution_scope.h"
#include "registry/candidate_transaction.h"
#include "registry/execution_candidate.h"
#include "registry/model_errors.h"

namespace vestral::registry {

inline constexpr std::string_view kReserveStage = "candidate-activation-reserve";

struct CandidateAttemptFailure {
    CandidateFailureClass failure = CandidateFailureClass::CapacityUnavailable;
    std::string stage;
    std::string detail;
    bool operator==(const CandidateAttemptFailure&) const = default;
};

// The lane an attempt on the candidate runs on: its device as a resolved route, and its placement.
execution::CandidateLane candidate_lane(const ExecutionCandidate& candidate);

// An attempt's reserve step, run inside the attempt: the hold, or the refusal's text.
using ReserveStep = std::function<std::expected<ReservationHold, std::string>(const ExecutionCandidate&)>;

// The slots of one attempt. Built, it has entered the attempt's scope and journal; destroyed, it
// rolls back a journal nobody finished and restores the thread.
class CandidateAttemptScope {
public:
    CandidateAttemptScope(const execution::NativeExecutionServices& services, const ExecutionCandidate& candidate);
    CandidateAttemptScope(const CandidateAttemptScope&) = delete;
    CandidateAttemptScope& operator=(const CandidateAttemptScope&) = delete;
    ~CandidateAttemptScope();

    // A refusal is recorded under the reserve stage and becomes the attempt's failure.
    std::expected<ReservationHold, CandidateAttemptFailure> reserve(const ReserveStep& step);
    // The attempt's first recorded failure; after a successful operation on an accelerated
    // candidate, graphs that never ran on its provider are recorded as a placement failure first.
    // An attempt that stays successful leaves its telemetry in the request's receipt.
    std::optional<CandidateAttemptFailure> first_failure(bool operation_succeeded);
    // The journal's finisher, for the attempt's transaction; an attempt without one rolls back.
    execution::AttemptFinisher take_journal_finisher();

private:
    ExecutionCandidate candidate_;
    ggml_runtime::FailureList failures_;
    ggml_runtime::TelemetryList telemetry_;
    std::optional<execution::PreviousNativeExecutionScope> attempt_scope_;
    std::optional<execution::PreviousNativeExecutionScope> telemetry_scope_;
    std::optional<execution::CandidateAttemptGuard> journal_;
    std::unique_ptr<execution::ActivationAttemptScope> slot_;  // names the attempt to code deeper on this thread
};

template <class T, class E>
struct AttemptOutcome {
    std::optional<std::expected<T, E>> result;  // none when the reservation was refused
    std::optional<CandidateAttemptFailure> failure;
    ReservationHold reservation;  // kept by an attempt that committed
};

// `op()` gives std::expected<T, E>. A refused reservation fails the attempt without running it:
// the build would only allocate what admission just said is not there.
template <class Op>
auto run_candidate_attempt(const execution::NativeExecutionServices& services, const ExecutionCandidate& candidate,
                           const ReserveStep& reserve, Op&& op) {
    using Result = std::invoke_result_t<Op&>;
    using Outcome = AttemptOutcome<typename Result::value_type, typename Result::error_type>;
    CandidateAttemptScope attempt(services, candidate);
    auto hold = attempt.reserve(reserve);
    if (!hold) return Outcome{std::nullopt, std::move(hold.error()), nullptr};
    PreparedCandidateTransaction prepared(std::move(*hold), attempt.take_journal_finisher());
    ActiveCandidateTransaction active(prepared, [&op] { return op(); });
    Outcome outcome;
    const bool succeeded = active.attest().has_value();
    outcome.failure = attempt.first_failure(succeeded);
    if (succeeded && !outcome.failure) {
        auto [reservation, result] = active.commit();
        outcome.reservation = std::move(reservation);
        outcome.result.emplace(std::move(result));
    } else {
        outcome.result = active.abort();
    }
    return outcome;
}

enum class AuxiliaryOutcome : uint8_t { Selected, OperationFailed, PinnedFailed, Exhausted, EmptyPlan };

template <class V, class E>
struct AuxiliaryResult {
    AuxiliaryOutcome outcome = AuxiliaryOutcome::EmptyPlan;
    std::optional<V> value;    // Selected
    std::size_t position = 0;  // Selected by activation
    bool pin = false;          // Selected by an invocation
    std::optional<CandidateAttemptFailure> failure;  // PinnedFailed, Exhausted
    std::optional<E> error;  // OperationFailed; PinnedFailed and Exhausted when the operation failed too
};

// The attempt's failure, and the operation's error when it had one, as the result's `kind`.
template <class R, class Outcome>
R failed_result(AuxiliaryOutcome kind, Outcome& attempt) {
    R result;
    result.outcome = kind;
    result.failure = std::move(attempt.failure);
    if (attempt.result && !attempt.result->has_value()) result.error.emplace(std::move(attempt.result->error()));
    return result;
}

// An invocation attempt without a recorded failure: its value with the pin flag, or its error
// returned as it is, with no fallback.
template <class R, class Outcome>
R unfailed_invocation(Outcome& attempt) {
    R result;
    if (!attempt.result->has_value()) {
        result.outcome = AuxiliaryOutcome::OperationFailed;
        result.error.emplace(std::move(attempt.result->error()));
        return result;
    }
    result.outcome = AuxiliaryOutcome::Selected;
    result.value.emplace(std::move((*attempt.result)->first));
    result.pin = (*attempt.result)->second;
    return result;
}

template <class Runtime>
struct ActivatedRuntime {
    Runtime runtime;
    ReservationHold reservation;
};

// "stage=execution_candidate event=…" lines of the timing trace.
void trace_candidate_selected(std::string_view stage, const ExecutionCandidate& candidate);
void trace_candidate_retry(std::string_view stage, std::string_view operation, const ExecutionCandidate& candidate,
                           const CandidateAttemptFailure& failure);

// Drops a runtime inside a journal that is rolled back, so cache entries its drop touches are undone.
template <class T>
void discard_candidate_runtime(T runtime) {
    execution::discard_in_aborted_attempt(std::move(runtime));
}

// `build(candidate)` gives std::expected<Runtime, E>. Each candidate from `start` is tried once.
template <class Build>
auto activate_auxiliary_candidates(const execution::NativeExecutionServices& services,
                                   std::span<const ExecutionCandidate> candidates, std::size_t start, std::string_view stage,
                                   Build& build, const ReserveStep& reserve) {
    using Built = std::invoke_result_t<Build&, const ExecutionCandidate&>;
    using Runtime = typename Built::value_type;
    using Result = AuxiliaryResult<ActivatedRuntime<Runtime>, typename Built::error_type>;
    Result result;
    for (std::size_t i = start; i < candidates.size(); ++i) {
        const ExecutionCandidate& candidate = candidates[i];
        auto attempt = run_candidate_attempt(services, candidate, reserve, [&] { return build(candidate); });
        if (!attempt.failure) {
            if (!attempt.result->has_value()) {
                result.outcome = AuxiliaryOutcome::OperationFailed;
                result.error.emplace(std::move(attempt.result->error()));
                return result;
            }
            trace_candidate_selected(stage, candidate);
            result.outcome = AuxiliaryOutcome::Selected;
            result.position = i;
            result.value.emplace(ActivatedRuntime<Runtime>{std::move(**attempt.result), std::move(attempt.reservation)});
            return result;
        }
        if (attempt.result && attempt.result->has_value()) {
            discard_candidate_runtime(std::move(**attempt.result));
            attempt.result.reset();
        }
        if (i + 1 == candidates.size()) return failed_result<Result>(AuxiliaryOutcome::Exhausted, attempt);
        trace_candidate_retry(stage, "build", candidate, *attempt.failure);
    }
    return result;  // EmptyPlan: no candidate at or after `start`
}

// A runtime chosen among execution candidates: the active one's runtime, or none after a failure.
template <class Runtime, class E>
struct PolicyResolvedAuxRuntime {
    std::optional<ActivatedRuntime<Runtime>> active;
    std::vector<ExecutionCandidate> candidates;
    std::shared_ptr<const execution::NativeExecutionServices> services;
    std::function<std::expected<Runtime, E>(const ExecutionCandidate&)> build;
    ReserveStep reserve;
    std::string stage;
    std::size_t cursor = 0;
    bool pinned = false;  // once set, a failure is not retried on other candidates
};

// Takes the failed candidate's runtime out and drops it; `invariant` names the runtime it must own.
template <class Runtime, class E>
void discard_active_runtime(PolicyResolvedAuxRuntime<Runtime, E>& aux, const char* invariant) {
    VESTRAL_ASSERT(aux.active.has_value(), invariant);
    ActivatedRuntime<Runtime> taken = std::move(*aux.active);
    aux.active.reset();
    discard_candidate_runtime(std::move(taken.runtime));
}

// One attempt of `op(Runtime&)` (giving std::expected<std::pair<V, bool pin>, E>) on the active runtime.
template <class Runtime, class E, class Op>
auto invoke_on_active(PolicyResolvedAuxRuntime<Runtime, E>& aux, Op& op) {
    VESTRAL_ASSERT(aux.active.has_value() && aux.cursor < aux.candidates.size(), "an active auxiliary candidate owns a runtime");
    return run_candidate_attempt(*aux.services, aux.candidates[aux.cursor], aux.reserve,
                                 [&] { return op(aux.active->runtime); });
}

template <class Runtime, class E, class Op>
auto invoke_replay_safe(PolicyResolvedAuxRuntime<Runtime, E>& aux, Op op) {
    using Value = typename std::invoke_result_t<Op&, Runtime&>::value_type::first_type;
    using Result = AuxiliaryResult<Value, E>;
    for (;;) {
        if (!aux.active) return Result{};  // EmptyPlan
        auto attempt = invoke_on_active(aux, op);
        if (!attempt.failure) return unfailed_invocation<Result>(attempt);
        discard_active_runtime(aux, "a failed auxiliary candidate owns a runtime");
        const ExecutionCandidate failed = aux.candidates[aux.cursor];
        aux.cursor = aux.cursor == SIZE_MAX ? SIZE_MAX : aux.cursor + 1;
        if (aux.cursor >= aux.candidates.size()) return failed_result<Result>(AuxiliaryOutcome::Exhausted, attempt);
        trace_candidate_retry(aux.stage, "invoke-replay-safe", failed, *attempt.failure);
        auto next = activate_auxiliary_candidates(*aux.services, aux.candidates, aux.cursor, aux.stage, aux.build, aux.reserve);
        if (next.outcome != AuxiliaryOutcome::Selected) {
            Result result;
            result.outcome = next.outcome;
            result.failure = std::move(next.failure);
            result.error = std::move(next.error);
            return result;
        }
        aux.active.emplace(std::move(*next.value));
        aux.cursor = next.position;
    }
}

template <class Runtime, class E, class Op>
auto run_candidate_activation(PolicyResolvedAuxRuntime<Runtime, E>& aux, Op op) {
    using Value = typename std::invoke_result_t<Op&, Runtime&>::value_type::first_type;
    using Result = AuxiliaryResult<Value, E>;
    if (!aux.active) return Result{};  // EmptyPlan
    auto attempt = invoke_on_active(aux, op);
    if (!attempt.failure) return unfailed_invocation<Result>(attempt);
    discard_active_runtime(aux, "a failed pinned auxiliary candidate owns a runtime");
    return failed_result<Result>(AuxiliaryOutcome::PinnedFailed, attempt);
}

}  // namespace vestral::registry
