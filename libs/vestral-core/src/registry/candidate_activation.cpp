/*
 * Runs the per-thread side of one candidate attempt: the constructor nests the attempt's scope,
 * telemetry, cache journal and attempt slot, and the destructor takes them down in reverse. In
 * between, the driver reserves, hands the journal's finisher to its transaction, runs the
 * operation and asks for the first failure. Failures travel through one shared list, which the
 * attempt scope installs and both reserve() and first_failure() read, so the earliest recorded
 * failure decides the attempt's result.
 */
#include "registry/candidate_activation.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/assert.h"
#include "execution/execution_device.h"
#include "execution/execution_placement.h"
#include "execution/request_execution_receipt.h"
#include "ggml_runtime/execution_telemetry.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::registry {

namespace {

constexpr std::string_view kTraceTarget = "native_auxiliary_runtime";
// Kinds map to failure classes by number, so the two numberings must stay aligned. A kind above
// kPlacementViolationClass is lowered to it, which keeps the cast from going past that class.
CandidateAttemptFailure attempt_failure(const ggml_runtime::StageFailure& failure) {
    const uint8_t kind = std::min<uint8_t>(failure.kind, execution::kPlacementViolationClass);
    return {static_cast<CandidateFailureClass>(kind), failure.stage, failure.detail};
}

}  // namespace

// Every backend kind other than Cpu counts as accelerated. The placement is cast by number, so
// CandidatePlacement and LanePlacement must list their values in the same order.
execution::CandidateLane candidate_lane(const ExecutionCandidate& candidate) {
    execution::ResolvedExecutionRoute route;
    route.stable_id = candidate.stable_id;
    route.physical_key = candidate.lane;
    route.kind = candidate.backend_kind == BackendDeviceKind::Cpu ? execution::RouteKind::Cpu : execution::RouteKind::Accelerated;
    route.provider = candidate.provider;
    return {std::move(route), static_cast<execution::LanePlacement>(candidate.placement)};
}

CandidateAttemptScope::CandidateAttemptScope(const execution::NativeExecutionServices& services,
                                             const ExecutionCandidate& candidate)
    : candidate_(candidate), failures_(ggml_runtime::new_failure_list()) {
    // Entered before the rest, because the telemetry step below copies the current scope and
    // dereferences it without a check.
    attempt_scope_.emplace(execution::enter_candidate_execution_scope(services, candidate_lane(candidate), failures_));
    const auto recorder = execution::current_receipt_recorder();
    // A traced request's lease journal tells what this attempt did, not an earlier one.
    if (recorder) execution::reset_lease_journal(services.lease_ledger());
    // Only accelerated candidates have their placement checked; the caller's telemetry still sees
    // every compute of the attempt.
    if (candidate.placement != CandidatePlacement::CpuOnly) {
        telemetry_ = ggml_runtime::new_telemetry_sink();
        execution::NativeExecutionScope scope = *execution::current_native_execution_scope();
        // The sink already in the scope stays in the chain beside the attempt's own, so an outer
        // observer loses nothing while first_failure() can judge this attempt alone.
        scope.telemetry = ggml_runtime::chain_telemetry_sinks(scope.telemetry, telemetry_, nullptr);
        telemetry_scope_.emplace(execution::enter_native_execution_scope(std::move(scope)));
    }
    journal_.emplace(execution::begin_candidate_attempt());
    // Built after the journal because it carries the journal's job number.
    slot_ = std::make_unique<execution::ActivationAttemptScope>(
        execution::ActiveActivationAttempt{journal_->job_number(), candidate.stable_id});
    // The request's receipt states which device this attempt's runners used, not an earlier attempt's.
    if (recorder) execution::begin_receipt_section(recorder->handles);
}

CandidateAttemptScope::~CandidateAttemptScope() {
    // The order mirrors the constructor. The telemetry scope was entered on top of the attempt
    // scope, so it has to be left first for the thread to get back the scope it had before the
    // attempt.
    slot_.reset();
    journal_.reset();  // an unfinished journal is rolled back
    telemetry_scope_.reset();
    attempt_scope_.reset();
}

// The refusal is added to the failure list and the list's first entry is returned. A stage failure
// that the step itself left in the list would therefore be reported instead of the refusal. The
// dereference relies on the note just made, so the list cannot be empty here.
std::expected<ReservationHold, CandidateAttemptFailure> CandidateAttemptScope::reserve(const ReserveStep& step) {
    auto hold = step(candidate_);
    if (hold) return std::move(*hold);
    ggml_runtime::note_stage_failure(hold.error(), kReserveStage, 0);
    auto first = ggml_runtime::collect_first_failures(failures_);
    return std::unexpected(attempt_failure(*first));
}

// Call this after the operation has run. A recorded failure wins even when the operation
// succeeded. An operation that failed without recording one gives nullopt, and the caller then
// passes on the operation's own error without trying another candidate.
std::optional<CandidateAttemptFailure> CandidateAttemptScope::first_failure(bool operation_succeeded) {
    auto first = ggml_runtime::collect_first_failures(failures_);
    if (first) return attempt_failure(*first);
    if (!operation_succeeded) return std::nullopt;
    // CPU-only attempts collect no telemetry and leave an empty summary in the receipt.
    ggml_runtime::TelemetrySummary telemetry = telemetry_ ? ggml_runtime::collect_telemetry(telemetry_) : ggml_runtime::TelemetrySummary{};
    if (telemetry_) {
        const auto placement = static_cast<execution::LanePlacement>(candidate_.placement);
        if (auto violation = execution::observe_execution_placement(candidate_.provider, placement, telemetry)) {
            // The violation goes through the failure list rather than being returned directly, so
            // it gets the same class conversion as any other failure.
            ggml_runtime::note_stage_failure(std::move(violation->detail), violation->stage, violation->kind);
            return attempt_failure(*ggml_runtime::collect_first_failures(failures_));
        }
    }
    if (execution::RequestExecutionReceipt* receipt = execution::current_receipt()) {
        execution::store_receipt_telemetry(*receipt, std::move(telemetry));
    }
    return std::nullopt;
}

// Responsibility for the journal moves to the finisher: with journal_ empty, the destructor has
// nothing left to roll back. It can be called once per attempt, as a second call trips the
// assertion.
execution::AttemptFinisher CandidateAttemptScope::take_journal_finisher() {
    VESTRAL_ASSERT(journal_.has_value(), "candidate attempt installed a cache journal");
    auto finisher = execution::box_attempt_finisher(std::move(*journal_));
    journal_.reset();
    return finisher;
}

void trace_candidate_selected(std::string_view stage, const ExecutionCandidate& candidate) {
    ggml_runtime::timing_trace_stage(
        kTraceTarget, fmt::format("stage=execution_candidate event=selected auxiliary_stage={} provider={} placement={} "
                                  "stable_id={} backend_kind={}",
                                  stage, ggml_runtime::backend_provider_label(candidate.provider),
                                  candidate_placement_name(candidate.placement), candidate.stable_id,
                                  backend_device_kind_name(candidate)));
}

// The failure's stage is printed as failure_operation, while operation names the driver step being
// retried. The failure's detail text is not part of the line.
void trace_candidate_retry(std::string_view stage, std::string_view operation, const ExecutionCandidate& candidate,
                           const CandidateAttemptFailure& failure) {
    ggml_runtime::timing_trace_stage(
        kTraceTarget, fmt::format("stage=execution_candidate event=retry auxiliary_stage={} operation={} provider={} "
                                  "placement={} failure={} failure_operation={}",
                                  stage, operation, ggml_runtime::backend_provider_label(candidate.provider),
                                  candidate_placement_name(candidate.placement),
                                  candidate_failure_class_name(failure.failure), failure.stage));
}

}  // namespace vestral::registry
