/*
 * Starts live sessions on the kernel's bound model and reports whether it can. A start obtains a
 * use of the named model, checks that its architecture routes to a streaming executor, starts the
 * pack's session and wraps the resulting transducer or worker in an event session. The use travels
 * out with the session, so the model stays held as long as the caller keeps the result. The engine
 * holds only a reference to the kernel state, which must outlive it.
 */
#include "live_engine.h"

#include "arch/builtin_inventory.h"
#include "host_folders.h"
#include "kernel_limits.h"
#include "realtime/streaming_start.h"
#include "registry/pack_capabilities.h"
#include "registry/request_dispatch.h"
#include "registry/request_target.h"
#include "transcription_request.h"

namespace vestral::kernel {
namespace {

// Whether the services route the pack's architecture to a streaming executor.
bool has_streaming_executor(const registry::SharedExecutionServices& services, const registry::AdapterRoute& route) {
    // The null test comes first, so a kernel without services reports no streaming instead of
    // dereferencing them.
    return services && registry::find_streaming_executor(*services->dispatch().streaming, route) != nullptr;
}

class BoundModelLiveEngine final : public LiveEngine {
public:
    explicit BoundModelLiveEngine(const KernelState& state) : state_(state) {}

    LiveCapabilities capabilities() const override {
        auto pack = state_.model->current();
        // The order of the tests matters: `live_route` dereferences the model, so the pack, its
        // refusal and its model are checked before it. Phrase bias is asked for only when `live`
        // holds, for the same reason.
        const bool live = pack && !pack->refusal && pack->model && live_route(*pack->model).second;
        return {live, live && registry::loaded_pack_takes_phrase_bias(*pack->model)};
    }

    std::expected<OpenedLiveSession, std::string> start(const LiveStartRequest& request) const override {
        auto use = use_named_model(state_, request.model);
        if (!use) return std::unexpected(use.error().message);
        const BoundPack& bound = *use->pack_or_null();
        // Live sessions run on the families whose sessions this build can start.
        const auto [route, streams] = live_route(*bound.model);
        // Checked before `loads()` and the session start, so a model that cannot stream is refused
        // without touching the idle release.
        if (!streams) {
            return std::unexpected("live transcription is not available for the model " + bound.model_id);
        }

        registry::StreamingSessionRequest start{.session_id = request.session_id, .partials_enabled = request.partial_results};
        start.options.language = request.language;
        start.options.prompt = request.prompt;
        // An empty list leaves the option at its default instead of assigning an empty list to it.
        if (!request.hotwords.empty()) start.options.hotwords = request.hotwords;
        start.options.hotword_boost = request.hotword_boost;
        // The family's refusals come before the session's, as its start makes them. It may load again
        // what the idle release let go: refused from here on, the use's end starts the delay if none runs.
        use->loads();
        auto started = registry::start_verified_pack_session(state_.services, *bound.model, std::move(start));
        if (!started) return std::unexpected(started.error().to_string());

        // Filled from `request` and `bound` because `start` was moved into the call above and can
        // no longer be read.
        const streaming::StreamingStartRequest opened{.session_id = request.session_id,
                                                      .adapter = std::string(route.adapter_id),
                                                      .architecture_id = bound.architecture,
                                                      .partial_interval_override_ms = std::nullopt,
                                                      .partials_enabled = request.partial_results};
        realtime::StreamingSessionSettings settings;
        settings.model_id = bound.model_id;
        settings.limits = request.limits;
        settings.vad.stream_vad = true;
        settings.vad_placement = live_vad_placement(state_, request.execution_target);
        std::unique_ptr<realtime::LiveSessionEvents> session;
        // A transducer, when present, decides the kind of session; otherwise the worker is handed
        // on. Both branches move `settings`, which is fine because only one of them runs.
        if (started->transducer) {
            auto opened_session =
                realtime::open_transducer_streaming_session(started->executor_id, opened, std::move(settings), std::move(started->transducer));
            if (!opened_session) return std::unexpected(opened_session.error().to_string());
            session = std::move(*opened_session);
        } else {
            auto opened_session = realtime::open_native_streaming_session(started->executor_id, opened, std::move(settings), std::move(started->worker));
            if (!opened_session) return std::unexpected(opened_session.error().to_string());
            session = std::move(*opened_session);
        }
        // Only a session that starts uses the model: a refused start leaves the idle delay as it was.
        use->runs();
        // Moving the use into shared ownership keeps it alive after this function returns, whereas
        // every refusal above destroys it on the way out. A requested thread count wins by being
        // present, whatever its value: a request for 4 returns 4 without reading the preferences.
        return OpenedLiveSession{std::make_shared<BoundModel::Use>(std::move(*use)), std::move(session),
                                 request.inference_threads ? request.inference_threads : preferred_inference_threads(state_.home)};
    }

    std::chrono::seconds audio_idle_timeout() const override { return realtime_idle_timeout(state_.home); }

    std::string told_to_paired_device(std::string message) const override { return without_host_folders(std::move(message), state_.home); }

private:
    // The pack must be a speech-recognition one, as `std::get` throws for any other identity. An
    // unknown architecture gives an empty route and false; a known one without a streaming
    // executor gives its real route and false. Callers therefore test the flag before they use the
    // route.
    std::pair<registry::AdapterRoute, bool> live_route(
        const registry::VerifiedPack& pack) const {
        const auto& asr = std::get<registry::ModelIdentity::Asr>(pack.identity.kind);
        const arch::BuiltinArchitectureDescriptor* descriptor = arch::find_builtin_descriptor(asr.model_architecture);
        if (descriptor == nullptr) return {};
        registry::AdapterRoute route = arch::adapter_route(*descriptor);
        return {route, has_streaming_executor(state_.services, route)};
    }

    const KernelState& state_;
};

}  // namespace

// Both the preference and the device id come from the same target, so the two cannot disagree
// about the session's choice.
realtime::RealtimeVadPlacement live_vad_placement(const KernelState& state, const config::ExecutionTarget& target) {
    return {state.services, registry::placement_preference_of(target), target.device_id};
}

std::unique_ptr<LiveEngine> bound_model_live_engine(const KernelState& state) { return std::make_unique<BoundModelLiveEngine>(state); }

}  // namespace vestral::kernel
