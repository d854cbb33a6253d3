/*
 * Turns a session request into a running snapshot worker. What a decode needs is gathered into one
 * state, which moves into the callback that the worker calls for its decodes. A missing pack, a
 * refused minimum length and a failed worker start come back as errors, while a missing streaming
 * row is an assertion.
 */
#include "streaming/snapshot_family_session.h"

#include <utility>

#include "common/assert.h"

namespace vestral::streaming {

std::expected<std::unique_ptr<registry::StreamingSession>, registry::ExecutorBindingError> start_snapshot_family_session(
    SnapshotFamilySession family, const registry::StreamingSessionRequest& request) {
    // This comes first because the pack is dereferenced below, when its source is cloned.
    if (!request.pack) {
        return std::unexpected(registry::ExecutorBindingError{registry::ExecutorBindingError::ExecutorFailed{
            family.streaming_executor_id, request.adapter_route.adapter_id, "a live session needs the pack it decodes"}});
    }
    const StreamingFamily* row = find_streaming_family(family.family_word);
    VESTRAL_ASSERT(row != nullptr, "a snapshot family has its streaming row");
    registry::SnapshotRequestState state{
        .options = request.options,
        .adapter_route = request.adapter_route,
        .pack = {registry::clone_runtime_source(request.pack->source), request.pack->index, request.pack->mapping},
        .placement_class = request.placement_class,
        .executor_id = family.streaming_executor_id,
        .adapter_id = family.adapter_id,
        .services = request.services,
        .session_plan = request.session_plan,
        .lane_key = request.lane_key,
        .family_request = std::move(family.family_request),
    };
    // Only family_request has been moved out of `family` by now, so its ids can still be read.
    auto minimum = session_min_samples(request, family.streaming_executor_id);
    if (!minimum) return std::unexpected(std::move(minimum.error()));
    const StreamingStartRequest start{.session_id = request.session_id,
                                      .adapter = std::string(request.adapter_route.adapter_id),
                                      .architecture_id = request.architecture_id,
                                      .partial_interval_override_ms = request.partial_interval_override_ms,
                                      .partials_enabled = request.partials_enabled,
                                      .min_samples = *minimum};
    // The closure owns the state, as the session goes on after this call returns.
    // SnapshotDecodeCallback is a std::function, so whatever is captured has to be copyable. The
    // decode kind is dropped: partials, finals and the warm-up all run the same request.
    auto decode = [state = std::move(state)](const audio::AudioBuffer& audio, const std::optional<std::string>& context,
                                             SnapshotDecodeKind) { return registry::run_snapshot_request(state, audio, context); };
    auto worker = start_snapshot_worker(*row, row->options, start, std::move(decode), request.clock ? request.clock : system_monotonic_clock());
    if (!worker) return std::unexpected(std::move(worker.error()));
    return std::unique_ptr<registry::StreamingSession>(std::move(*worker));
}

}  // namespace vestral::streaming
