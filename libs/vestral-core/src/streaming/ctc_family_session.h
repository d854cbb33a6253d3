/*
 * Turns a session request into a running worker for a CTC executor. The request is checked against
 * the family's table row first, then a shared session and the executor are bound into decode
 * closures, and the row's worker kind decides which worker receives them. The closures carry what
 * later decodes need, since the request is only borrowed for the call.
 */
#pragma once
// A live session of a CTC family executor, on its family's streaming row: per-frame CTC decodes
// or re-decoded snapshots, each a request of the executor on the session's pack.
#include <memory>

#include "registry/ctc_family_executor.h"
#include "streaming/session_start.h"

namespace vestral::streaming {

template <class Key, class Runtime>
std::expected<std::unique_ptr<registry::StreamingSession>, registry::ExecutorBindingError> start_ctc_family_session(
    std::shared_ptr<const registry::CtcFamilyExecutor<Key, Runtime>> executor, const registry::StreamingSessionRequest& request) {
    using namespace registry;
    // This reference reads through executor, which must not be null and is moved into the closures
    // further down. Keep uses of traits before that move.
    const CtcFamilyTraits& traits = executor->traits();
    const StreamingFamily* family =
        traits.streaming_family.empty() ? nullptr : find_streaming_family(traits.streaming_family);
    const auto refuse = [&](const char* reason) {
        return std::unexpected(
            ExecutorBindingError{ExecutorBindingError::ExecutorFailed{traits.streaming_executor_id, request.adapter_route.adapter_id, reason}});
    };
    // Covers both a family without a streaming row name and a name that the table does not hold.
    if (family == nullptr) return refuse("streaming sessions are not available in this build");
    // Checked here, on the caller's text: the worker's own check would borrow a request that ends with this call.
    if (auto checked = check_streaming_adapter(*family, request.adapter_route.adapter_id); !checked) return std::unexpected(std::move(checked.error()));
    if (!request.pack) return refuse("a live session needs the pack it decodes");
    if (!request.services) return refuse("a live session needs the execution services it decodes under");
    ExecutionPlacement placement;
    placement.placement_class = request.placement_class;
    // The session gets its own pack handle by cloning, as the request keeps the one it points to.
    auto session = std::make_shared<const CtcSnapshotSession>(CtcSnapshotSession{request.options, request.adapter_route,
                                                                                 clone_pack_handle(*request.pack), placement, request.services,
                                                                                 request.lane_key});
    // The pack was checked above, so the fallback of one sample for a request without a pack does
    // not apply here.
    auto minimum = session_min_samples(request, traits.streaming_executor_id);
    if (!minimum) return std::unexpected(std::move(minimum.error()));
    CtcSnapshotClosures closures = make_ctc_snapshot_closures<Key, Runtime>(std::move(executor), std::move(session));
    // The adapter text is the one already checked, so the worker start's repeated check passes and
    // no error can borrow this local.
    const StreamingStartRequest start{.session_id = request.session_id,
                                      .adapter = std::string(request.adapter_route.adapter_id),
                                      .architecture_id = request.architecture_id,
                                      .partial_interval_override_ms = request.partial_interval_override_ms,
                                      .partials_enabled = request.partials_enabled,
                                      .min_samples = *minimum};
    MonotonicClock clock = request.clock ? request.clock : system_monotonic_clock();
    if (family->worker == StreamingWorkerKind::Ctc) {
        // Rewraps the transcription as a CTC output with only its text filled in. That is enough
        // because the worker's partial step reads nothing but the text.
        auto partial = [call = std::move(closures.partial_decode.call)](
                           const audio::AudioBuffer& audio) -> std::expected<decoding::CtcDecodeOutput, ExecutorBindingError> {
            auto decoded = call(audio);
            if (!decoded) return std::unexpected(std::move(decoded.error()));
            return decoding::CtcDecodeOutput{std::move(decoded->text), {}, {}, 0};
        };
        auto worker = start_ctc_worker(*family, start, std::move(partial), std::move(closures.final_decode.call), std::move(clock));
        if (!worker) return std::unexpected(std::move(worker.error()));
        return std::unique_ptr<StreamingSession>(std::move(*worker));
    }
    // Rows of other kinds than Ctc take this path. The context text and the decode kind are
    // ignored, so partials and finals alike run the final closure, and the partial closure goes
    // unused.
    auto decode = [call = std::move(closures.final_decode.call)](const audio::AudioBuffer& audio, const std::optional<std::string>&,
                                                                 SnapshotDecodeKind) { return call(audio); };
    auto worker = start_snapshot_worker(*family, family->options, start, std::move(decode), std::move(clock));
    if (!worker) return std::unexpected(std::move(worker.error()));
    return std::unique_ptr<StreamingSession>(std::move(*worker));
}

// The jobs' hook that starts such sessions.
template <class Key, class Runtime>
auto ctc_family_session_start() {
    // The hook captures nothing; the executor comes in with each call and is passed on by move.
    return [](std::shared_ptr<const registry::CtcFamilyExecutor<Key, Runtime>> executor, const registry::StreamingSessionRequest& request) {
        return start_ctc_family_session<Key, Runtime>(std::move(executor), request);
    };
}

}  // namespace vestral::streaming
