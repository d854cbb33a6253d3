/*
 * Keeps accelerated realtime VAD runtimes on actors and lends them out through a pool held in the
 * services' VAD cell. Opening a candidate derives a key from frame size and device lane, checks
 * out an idle or newly built runtime, warms it up on its actor and hands it off. Reset and step
 * then reach that runtime only through calls to its actor. A CPU-only candidate bypasses the pool
 * and gets a host session. An actor call can fail by itself or return an operation's error, and
 * the two are handled separately.
 */
#include "vad/realtime_runtime.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "actors/call_pinned_actor.h"
#include "memory_admission/receipt_digest.h"
#include "pools/checkout_pinned_actor.h"
#include "registry/candidate_activation.h"
#include "vad/quotes.h"
#include "vad/shared_model.h"

namespace vestral::vad {

namespace {

using registry::StreamVadError;

std::unexpected<StreamVadError> runtime_failure(std::string text) {
    return std::unexpected(StreamVadError{StreamVadError::RealtimeRuntime{std::move(text)}});
}

// The same text goes into the pool key and the lease's content label, so both tell frame sizes
// apart: 512 ends in "frame-samples=512".
std::string content_text(uint64_t frame_samples) {
    return fmt::format("firered-stream-vad-embedded-v1:frame-samples={}", frame_samples);
}

// The graph layer's backend class of a candidate: Metal, else Gpu for any other accelerator.
ggml_runtime::GraphBackendKind backend_class(const RealtimeVadBuildContext& context) {
    return context.provider == ggml_runtime::BackendProvider::Metal ? ggml_runtime::GraphBackendKind::Metal : ggml_runtime::GraphBackendKind::Gpu;
}

// The actor runtime's lease, when the thread's ledger records.
std::optional<execution::MemoryLease> actor_runtime_lease(const RealtimeVadBuildContext& context) {
    auto handle = execution::recording_ledger_handle(execution::current_lease_ledger_handle());
    if (!handle) return std::nullopt;
    auto lane = execution::hash_receipt_label(handle, "lane-device", context.stable_id);
    auto component = execution::hash_receipt_label(handle, "component", "firered-stream-vad.realtime.actor-runtime");
    // Lane and component are required for an entry, whereas content and source may stay empty if
    // their hashes are missing. The build goes on without a lease in either case.
    if (!lane || !component) return std::nullopt;
    execution::ResourceIdentity identity;
    identity.component = *component;
    identity.lane_device = execution::DeviceLaneRecord{static_cast<uint8_t>(context.placement), static_cast<uint8_t>(backend_class(context)),
                                                       static_cast<uint8_t>(context.provider), *lane};
    identity.content = execution::hash_receipt_label(handle, "content", content_text(context.frame_samples));
    identity.source = execution::hash_receipt_label(handle, "source", "accelerated actor checkout");
    return execution::register_memory_lease(*handle, std::move(identity), execution::current_job_token_slot());
}

// Runs on the actor thread, inside the scope of the thread that checked out.
std::expected<RealtimeVadActorRuntime, StreamVadError> build_realtime_stream_vad_runtime(const RealtimeVadBuildContext& context) {
    auto model = shared_stream_vad_model();
    if (!model) return runtime_failure("vendored Stream-VAD weights failed to parse");
    // The whole graph on the candidate's device, without the scheduler.
    auto graph = build_stream_vad_runtime((*model)->weights, backend_class(context), ggml_runtime::NativeExecutionMode::FullDevice);
    if (!graph) return std::unexpected(StreamVadError{StreamVadError::DeviceGraph{graph.error().to_string()}});
    auto lease = actor_runtime_lease(context);
    // Takes over the model reference, so it has to follow the graph build, which still reads the
    // weights through that reference.
    auto session = quote_stream_vad_host_session(std::move(*model));
    if (!session) return runtime_failure(fmt::format("{}: {}", session.error().stage, session.error().detail));
    // The first admission is left empty because this build runs inside the one being measured;
    // admit_realtime_stream_vad_runtime fills it in afterwards. The session's own admission goes
    // into the second slot.
    RealtimeVadActorRuntime runtime{{}, std::move(session->admission), {std::move(session->state), std::move(*graph)},
                                    std::move(lease), 0, 0};
    return runtime;
}

std::expected<RealtimeVadActorRuntime, StreamVadError> admit_realtime_stream_vad_runtime(
    const host_memory::HostStateQuote& quote, const RealtimeVadBuildContext& context) {
    auto admitted = host_memory::admit_measured_host_state(
        quote,
        [&]() -> std::expected<host_memory::MeasuredHostState<RealtimeVadActorRuntime>, StreamVadError> {
            auto built = build_realtime_stream_vad_runtime(context);
            if (!built) return std::unexpected(std::move(built.error()));
            // Only the session is passed to the measurement, not the graph, and the one count
            // fills both byte figures of the measured state.
            auto bytes = quote_stream_vad_session_buffers(built->runtime.session);
            if (!bytes) return runtime_failure(std::move(bytes.error()));
            return host_memory::MeasuredHostState<RealtimeVadActorRuntime>{std::move(*built), *bytes, *bytes};
        },
        [](ggml_runtime::StageFailure failure) {
            return StreamVadError{StreamVadError::ExecutionPolicy{fmt::format("{}: {}", failure.stage, failure.detail)}};
        },
        host_memory::HostAdmissionClock::system());
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    RealtimeVadActorRuntime runtime = std::move(admitted->state);
    // The admission comes back beside the state. Moving it into the runtime ties the two lifetimes
    // together, so the memory stays admitted for as long as the actor keeps the runtime.
    runtime.admission = std::move(admitted->admission);
    runtime.retained_host_bytes = runtime.admission.admitted_retained;
    return runtime;
}

}  // namespace

// Feeds every member that the key's equality compares. A member added to the key has to be added
// here too, or unequal keys would feed the same stream.
void feed_key(execution::KeyStream& stream, const StreamVadRuntimeKey& key) {
    stream.text(key.content);
    execution::hash_resource_key(key.device, stream);
    stream.text(key.runtime_id);
    stream.text(key.graph_id);
    stream.text(key.stage_name);
}

std::shared_ptr<RealtimeVadPool> shared_realtime_vad_pool() {
    auto scope = execution::current_native_execution_scope();
    if (!scope) return nullptr;
    execution::VadRuntimeCell& cell = *scope->vad_runtime_cell;
    // shared_stream_vad_model locks this same mutex, so nothing that loads the model may run while
    // it is held.
    std::lock_guard lock(cell.mutex);
    if (!cell.realtime_pool) {
        cell.realtime_pool = std::make_shared<RealtimeVadPool>(
            RealtimeVadPool{pools::new_named_owner_pool<StreamVadRuntimeKey, RealtimeVadOwner>(kRealtimeVadOwnerName)});
    }
    return cell.realtime_pool;
}

void release_realtime_vad_runtimes(const execution::NativeExecutionServices& services) {
    std::shared_ptr<RealtimeVadPool> pool;
    {
        execution::VadRuntimeCell& cell = *services.vad_runtime_cell();
        std::lock_guard lock(cell.mutex);
        // Only the pointer is copied under the lock. The clearing happens after it is released, so
        // threads that need the pool or the model do not wait while runtimes are torn down. A null
        // pool means that none was made yet and there is nothing to clear.
        pool = cell.realtime_pool;
    }
    if (pool) pools::clear_exclusive_owner_pool(pool->handle.pool);
}

StreamVadError realtime_vad_actor_error(const execution::PinnedRuntimeActorError& error) {
    return StreamVadError{StreamVadError::RealtimeRuntime{error.to_string()}};
}

std::expected<RealtimeVadCheckout, StreamVadError> checkout_exclusive_owner_stream_vad(RealtimeVadPool& pool,
                                                                                      StreamVadRuntimeKey key,
                                                                                      RealtimeVadBuildContext context) {
    // Read out now because `context` is moved into the build callback further down, while the
    // quote still needs the frame size.
    const uint64_t frame_samples = context.frame_samples;
    auto quote = [frame_samples] {
        auto model = shared_stream_vad_model();
        // A failed load is handed on as a null model rather than returned as an error from this
        // callback.
        return quote_stream_vad_realtime_runtime(frame_samples, model ? std::move(*model) : nullptr);
    };
    // Owns its context because the build runs on the actor's thread and must not borrow from this
    // function's frame or from the candidate.
    auto build = [context = std::move(context)](host_memory::HostStateQuote runtime_quote) {
        return admit_realtime_stream_vad_runtime(runtime_quote, context);
    };
    return pools::checkout_pinned_actor(pool.handle, std::move(key), std::nullopt, std::move(quote), std::move(build),
                                        [](const execution::PinnedRuntimeActorError& e) { return realtime_vad_actor_error(e); });
}

std::expected<RealtimeVadOpenResult, StreamVadError> open_realtime_vad_runtime(const execution::NativeExecutionServices& services,
                                                                              uint64_t frame_samples,
                                                                              const registry::ExecutionCandidate& candidate) {
    auto previous = execution::capture_and_enter_request_scope(services);
    if (candidate.placement == registry::CandidatePlacement::CpuOnly) {
        auto host = admit_host_realtime_state();
        if (!host) return std::unexpected(std::move(host.error().error));
        return RealtimeVadOpenResult{std::move(*host)};
    }
    // Placement and device kind are separate properties. A candidate that is not placed as
    // CPU-only but still names a CPU device is refused here, so it never counts as accelerated.
    if (candidate.backend_kind == registry::BackendDeviceKind::Cpu) {
        return std::unexpected(StreamVadError{StreamVadError::ExecutionPolicy{"accelerated realtime VAD candidate resolved to CPU"}});
    }
    RealtimeVadBuildContext context{candidate.stable_id, frame_samples, candidate.backend_kind, candidate.provider,
                                    candidate.placement};
    auto lane_key = execution::build_candidate_lane_key(registry::candidate_lane(candidate));
    if (!lane_key) return std::unexpected(StreamVadError{StreamVadError::ExecutionPolicy{std::move(lane_key.error())}});
    // An idle runtime is reused only if both frame size and lane match. Opens with 480 and 512
    // samples on one device therefore use different runtimes.
    StreamVadRuntimeKey key{content_text(frame_samples), std::move(*lane_key)};
    // Dereferenced below without a check, which relies on the scope entered at the top: with no
    // current scope this would be null.
    auto pool = shared_realtime_vad_pool();
    auto checkout = checkout_exclusive_owner_stream_vad(*pool, std::move(key), std::move(context));
    if (!checkout) return std::unexpected(std::move(checkout.error()));
    // The warm-up starts and leaves the session empty; a runtime that fails it serves no one again.
    auto warmed = actors::call_pinned_actor(
        checkout->owner(),
        [frame_samples](RealtimeVadActorRuntime& r) {
            // Counted before the work starts, so a warm-up that fails is included.
            ++r.warm_ups;
            // A reused runtime can still hold the buffered audio and caches of its previous
            // session, which would otherwise leak into this one.
            reset_stream_vad_session(r.runtime.session);
            auto warm = warm_up_stream_vad(r.runtime, frame_samples);
            if (warm) reset_stream_vad_session(r.runtime.session);
            return warm;
        },
        actors::retire_policy_of(actors::ActorCallSite::RealtimeVadWarmUp));
    // Checks first whether the actor call went through, then what the warm-up itself returned.
    // Both errors leave before the hand-off, so the checkout is dropped here.
    if (!warmed) return std::unexpected(realtime_vad_actor_error(warmed.error()));
    if (!*warmed) return std::unexpected(std::move(warmed->error()));
    // The session keeps the runtime and steps it from whichever thread serves its next frame.
    checkout->hand_off();
    return RealtimeVadOpenResult{std::make_unique<RealtimeVadCheckout>(std::move(*checkout))};
}

std::expected<void, StreamVadError> reset_realtime_vad_state(HostRealtimeVadState& state) {
    auto guard = state.mutex.lock();
    // A poisoned lock is reported without touching the session. Otherwise the guard stays held
    // until the reset is done.
    if (guard.poisoned())
        return std::unexpected(StreamVadError{StreamVadError::RealtimeRuntime{"host realtime VAD state lock is poisoned"}});
    reset_stream_vad_session(state.session.state);
    return {};
}

std::expected<void, StreamVadError> reset_realtime_vad_state(RealtimeVadOpenResult& open) {
    if (auto* host = std::get_if<std::unique_ptr<HostRealtimeVadState>>(&open.state)) return reset_realtime_vad_state(**host);
    // The variant has just two alternatives and the host one was handled above, so this `get`
    // finds the checkout. No lock is taken here because the reset runs on the actor.
    auto& checkout = *std::get<std::unique_ptr<RealtimeVadCheckout>>(open.state);
    auto reset = actors::call_pinned_actor(checkout.owner(), [](RealtimeVadActorRuntime& r) {
        reset_stream_vad_session(r.runtime.session);
        // The value carries no information; the caller looks only at whether the call went
        // through.
        return true;
    });
    if (!reset) return std::unexpected(realtime_vad_actor_error(reset.error()));
    return {};
}

std::expected<StreamVadStepOutput, StreamVadError> step_realtime_vad(RealtimeVadCheckout& checkout, std::vector<int16_t> samples) {
    // The callback takes ownership of the samples because they are read on the actor's thread.
    auto step = actors::call_pinned_actor(checkout.owner(), [samples = std::move(samples)](RealtimeVadActorRuntime& r) {
        return stream_vad_streaming_step(r.runtime, samples);
    });
    if (!step) return std::unexpected(realtime_vad_actor_error(step.error()));
    // An error from the step itself is returned unchanged, including its mark for a poisoned
    // runtime; only a failed actor call is rewritten above.
    return std::move(*step);
}

}  // namespace vestral::vad
