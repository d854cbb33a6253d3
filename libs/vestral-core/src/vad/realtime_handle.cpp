/*
 * Opens a realtime VAD handle for one frame size, either on the host or on an execution candidate.
 * Both paths enter the services' request scope, refuse an empty frame, acquire the VAD state, and
 * register the request's lease last, so a failed open registers no request lease. On the
 * accelerated path a heap record gathers the candidates, reservation and build callback; the
 * activation works from it, and the handle then owns it together with the selected runtime.
 */
#include "vad/realtime_handle.h"

#include <fmt/format.h>

#include <utility>

#include "common/assert.h"
#include "registry/candidate_reservation.h"
#include "vad/quotes.h"
#include "vad/resource_lease.h"

namespace vestral::vad {

namespace {

using registry::StreamVadError;

// Errors made here leave the second member empty; a failed host admission is passed through whole
// by open_host_stream_vad instead.
std::unexpected<RealtimeVadOpenError> open_failure(StreamVadError error) {
    return std::unexpected(RealtimeVadOpenError{std::move(error), std::nullopt});
}

std::unexpected<RealtimeVadOpenError> policy_failure(std::string text) {
    return open_failure(StreamVadError{StreamVadError::ExecutionPolicy{std::move(text)}});
}

std::unexpected<RealtimeVadOpenError> zero_frame() {
    return open_failure(StreamVadError{StreamVadError::RealtimeRuntime{"realtime VAD frame must contain at least one sample"}});
}

// A frame of 512 samples is labelled "frame-samples=512". An empty result is no failure: the
// handle simply opens without a lease.
std::optional<execution::MemoryLease> request_lease(uint64_t frame_samples) {
    const std::string content = fmt::format("frame-samples={}", frame_samples);
    return realtime_vad_resource_identity("firered-stream-vad.realtime.request", content, "request");
}

// The attempt's own `stage` ends up in `place`, because `stage` here already names the runtime
// being activated.
AuxiliaryStageFailure stage_failure_of(std::string_view stage, registry::CandidateAttemptFailure failure,
                                       std::optional<StreamVadError> cause) {
    return {std::string(stage), failure.failure, std::move(failure.stage), std::move(failure.detail), std::move(cause)};
}

}  // namespace

RealtimeVadOpen open_host_stream_vad(const execution::NativeExecutionServices& services, uint64_t frame_samples) {
    // Never read, only held until return. It has to come first because the lease below is
    // registered in the ledger of the current scope.
    auto previous = execution::capture_and_enter_request_scope(services);
    if (frame_samples == 0) return zero_frame();
    auto host = admit_host_realtime_state();
    if (!host) return std::unexpected(std::move(host.error()));
    RealtimeVadHandle handle;
    handle.host = std::move(*host);
    handle.request_resource = request_lease(frame_samples);
    handle.frame_samples = frame_samples;
    return handle;
}

RealtimeVadOpen native_execution_services_for_vad(uint64_t frame_samples) {
    auto services = registry::build_native_execution_services();
    if (!services) {
        return open_failure(StreamVadError{
            StreamVadError::RealtimeRuntime{fmt::format("construct native execution services: {}", services.error().to_string())}});
    }
    return open_host_stream_vad(**services, frame_samples);
}

RealtimeVadOpen handle_stream_vad_request(const registry::SharedExecutionServices& services, PlacementPreference preference,
                                          std::string_view exact_device, uint64_t frame_samples) {
    auto previous = execution::capture_and_enter_request_scope(*services);
    // These two preferences return before the assertion below, so they also work with services
    // that carry no placement resolver.
    if (preference == PlacementPreference::Auto || preference == PlacementPreference::CpuOnly)
        return open_host_stream_vad(*services, frame_samples);
    if (frame_samples == 0) return zero_frame();
    VESTRAL_ASSERT(services->placement_resolver() != nullptr, "execution services that place runtimes carry a placement resolver");
    auto candidates =
        services->placement_resolver()->resolve_backend_placement(preference, exact_device, registry::list_execution_inventory());
    if (!candidates) return policy_failure(registry::fmt_execution_candidate_error(candidates.error()));
    // The quote's peak and retained bytes size the reservation below, so a failed quote ends the
    // open before any candidate is tried.
    auto model_quote = quote_embedded_stream_vad_model();
    if (!model_quote) return policy_failure(std::move(model_quote.error()));

    auto aux = std::make_unique<RealtimeVadAuxRuntime>();
    aux->candidates = std::move(*candidates);
    aux->services = services;
    aux->stage = std::string(kRealtimeVadRuntimeId);
    aux->reserve = registry::reserve_declared_resident_bytes(aux->stage, model_quote->peak_bytes, model_quote->retained_bytes);
    // Opening is attested by resetting the runtime it opened, once.
    aux->build = [services, frame_samples](const registry::ExecutionCandidate& candidate)
        -> std::expected<RealtimeVadOpenResult, StreamVadError> {
        auto opened = open_realtime_vad_runtime(*services, frame_samples, candidate);
        if (!opened) return opened;
        // A failed reset fails the candidate even though it opened; returning here also drops
        // `opened`, which sends a checked-out runtime back to its pool.
        if (auto reset = reset_realtime_vad_state(*opened); !reset) return std::unexpected(std::move(reset.error()));
        return opened;
    };
    auto activated = registry::activate_auxiliary_candidates(*services, aux->candidates, 0, aux->stage, aux->build, aux->reserve);
    using registry::AuxiliaryOutcome;
    switch (activated.outcome) {
        case AuxiliaryOutcome::Selected:
            break;
        case AuxiliaryOutcome::OperationFailed:
            // Relies on the activation filling `error` for this outcome. The pinned and exhausted
            // outcomes rely on `failure` instead and pass `error` on as an optional cause.
            return open_failure(std::move(*activated.error));
        case AuxiliaryOutcome::PinnedFailed:
            return policy_failure(wrap_stream_vad_error({AuxiliaryActivationError::PinnedStageFailed{
                stage_failure_of(aux->stage, std::move(*activated.failure), std::move(activated.error))}}));
        case AuxiliaryOutcome::Exhausted:
            return policy_failure(wrap_stream_vad_error({AuxiliaryActivationError::PlanExhausted{
                stage_failure_of(aux->stage, std::move(*activated.failure), std::move(activated.error))}}));
        case AuxiliaryOutcome::EmptyPlan:
            return policy_failure(wrap_stream_vad_error({AuxiliaryActivationError::EmptyPlan{aux->stage}}));
    }
    // Only a selected candidate gets here, as the other outcomes have returned. `cursor` records
    // its position beside the active runtime.
    aux->active.emplace(std::move(*activated.value));
    aux->cursor = activated.position;
    RealtimeVadHandle handle;
    handle.kind = RealtimeVadKind::Accelerated;
    handle.accelerated = std::move(aux);
    handle.request_resource = request_lease(frame_samples);
    handle.frame_samples = frame_samples;
    return handle;
}

}  // namespace vestral::vad
