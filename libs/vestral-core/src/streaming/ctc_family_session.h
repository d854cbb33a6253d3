#pragma once
// A live session of a CTC family executor: the CTC frame worker of the family's streaming row,
// its partial and final decodes run on the executor's owners with the session's settings.
#include <memory>
#include <string_view>

#include "registry/ctc_family_executor.h"
#include "streaming/session_start.h"

namespace vestral::streaming {

template <class Key, class Runtime>
std::expected<std::unique_ptr<registry::StreamingSession>, registry::ExecutorBindingError> start_ctc_family_session(
    std::string_view family_word, std::shared_ptr<const registry::CtcFamilyExecutor<Key, Runtime>> executor,
    const registry::StreamingSessionRequest& request) {
    const StreamingFamily* family = find_streaming_family(family_word);
    auto refuse = [&](std::string reason) {
        return std::unexpected(registry::ExecutorBindingError{
            registry::ExecutorBindingError::ExecutorFailed{executor->streaming_executor_id(), request.adapter_route.adapter_id, std::move(reason)}});
    };
    if (family == nullptr || family->worker != StreamingWorkerKind::Ctc) return refuse("the family has no CTC streaming row");
    if (!request.pack) return refuse("a live session needs the pack it decodes");
    if (!request.services) return refuse("a live session needs the kernel's execution services");
    auto session = std::make_shared<const registry::CtcSnapshotSession>(
        registry::CtcSnapshotSession{.options = request.options,
                                     .adapter_route = request.adapter_route,
                                     .pack = registry::clone_pack_handle(*request.pack),
                                     .placement = {request.placement_class},
                                     .services = request.services,
                                     .lane_key = request.lane_key,
                                     .session_context = nullptr});
    registry::CtcSnapshotClosures closures = registry::make_ctc_snapshot_closures(std::move(executor), std::move(session));
    auto partial = [call = std::move(closures.partial_decode.call)](const audio::AudioBuffer& audio)
        -> std::expected<decoding::CtcDecodeOutput, registry::ExecutorBindingError> {
        auto decoded = call(audio);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        decoding::CtcDecodeOutput out;
        out.text = std::move(decoded->text);
        return out;
    };
    const StreamingStartRequest start{.session_id = request.session_id,
                                      .adapter = std::string(request.adapter_route.adapter_id),
                                      .architecture_id = request.architecture_id,
                                      .partial_interval_override_ms = request.partial_interval_override_ms,
                                      .partials_enabled = request.partials_enabled};
    auto worker = start_ctc_worker(*family, start, std::move(partial), std::move(closures.final_decode.call),
                                   request.clock ? request.clock : system_monotonic_clock());
    if (!worker) return std::unexpected(std::move(worker.error()));
    return std::move(*worker);
}

}  // namespace vestral::streaming
