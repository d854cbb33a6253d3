#include "vad/realtime_handle.h"

#include <fmt/format.h>

#include <utility>

#include "execution/receipt_digest.h"
#include "registry/native_execution_services.h"
#include "vad/shared_model.h"
#include "vad/streaming.h"

namespace vestral::vad {

namespace {

std::unexpected<RealtimeVadOpenError> realtime_failure(std::string text,
                                                       std::optional<ggml_runtime::StageFailure> cause = std::nullopt) {
    return std::unexpected(
        RealtimeVadOpenError{registry::StreamVadError{registry::StreamVadError::RealtimeRuntime{std::move(text)}},
                             std::move(cause)});
}

// The system's text for both a missing model and a refused session.
constexpr std::string_view kWeightsUnavailable = "vendored Stream-VAD weights failed to parse";

}  // namespace

std::string RealtimeVadOpenError::log_line() const {
    if (!cause) return error.to_string();
    return fmt::format("{} (recorded {} failure: {})", error.to_string(), cause->stage, cause->detail);
}

RealtimeVadOpen open_host_stream_vad(const execution::NativeExecutionServices& services, uint64_t frame_samples) {
    auto previous = execution::capture_and_enter_request_scope(services);
    if (frame_samples == 0) return realtime_failure("realtime VAD frame must contain at least one sample");
    auto model = shared_stream_vad_model();
    if (!model) return realtime_failure(std::string(kWeightsUnavailable), std::move(model.error()));
    auto session = quote_stream_vad_host_session(std::move(*model));
    if (!session) return realtime_failure(std::string(kWeightsUnavailable), std::move(session.error()));
    auto state = std::make_unique<HostRealtimeVadState>();
    state->session = std::move(*session);
    const std::string content = fmt::format("frame-samples={}", frame_samples);
    return RealtimeVadHandle{std::move(state),
                             stream_vad_request_lease("firered-stream-vad.realtime.request", content, "request"),
                             frame_samples};
}

RealtimeVadOpen native_execution_services_for_vad(uint64_t frame_samples) {
    auto services = registry::build_native_execution_services();
    if (!services) return realtime_failure(fmt::format("construct native execution services: {}", services.error().to_string()));
    return open_host_stream_vad(**services, frame_samples);
}

std::optional<execution::MemoryLease> stream_vad_request_lease(std::string_view component,
                                                               std::optional<std::string_view> content,
                                                               std::optional<std::string_view> source) {
    auto handle = execution::recording_ledger_handle(execution::current_lease_ledger_handle());
    if (!handle) return std::nullopt;
    auto component_hash = execution::hash_receipt_label(handle, "component", component);
    if (!component_hash) return std::nullopt;
    execution::ResourceIdentity identity;
    identity.component = *component_hash;
    identity.lane_device = execution::SystemMemoryLane{};
    if (content) identity.content = execution::hash_receipt_label(handle, "content", *content);
    if (source) identity.source = execution::hash_receipt_label(handle, "source", *source);
    return execution::register_memory_lease(*handle, std::move(identity), execution::current_job_token_slot());
}

std::expected<void, registry::StreamVadError> reset_realtime_vad_state(HostRealtimeVadState& state) {
    auto guard = state.mutex.lock();
    if (guard.poisoned())
        return std::unexpected(registry::StreamVadError{registry::StreamVadError::RealtimeRuntime{"host realtime VAD state lock is poisoned"}});
    reset_stream_vad_session(state.session.state);
    return {};
}

}  // namespace vestral::vad
