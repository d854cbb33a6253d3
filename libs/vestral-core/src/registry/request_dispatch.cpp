/*
 * Takes a verified pack from its identity to the executor that serves it, for file requests, live
 * sessions, planning, alignment queries and release. pack_route turns the identity into an adapter
 * route and looks up the offline executor; sessions use that route to search the streaming table
 * instead. Work that runs or plans a model first enters the services' request scope on the calling
 * thread, and the guard must live until the executor returns. Refusals come back as errors, and
 * most are settled before any executor is called.
 */
#include "registry/request_dispatch.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "arch/builtin_inventory.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/thread_graph_state.h"
#include "memory_admission/execution_scope_reads.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"

namespace vestral::registry {

namespace {

// The name is read from the matching row of the auxiliary table and not from aux; without a
// matching row it stays empty and the error carries the kind alone.
ExecutorBindingError not_a_recognition_pack(const ModelIdentity::Aux& aux) {
    std::string_view architecture;
    auto table = auxiliary_inventory();
    auto it = std::ranges::find(table, aux.model_architecture, &AuxiliaryArchitectureDescriptor::model_architecture);
    if (it != table.end()) architecture = it->model_architecture;
    return {ExecutorBindingError::VerifiedPackRouteMismatch{auxiliary_model_kind_name(aux.kind), architecture}};
}

constexpr uint32_t kFamilyRateHz = 16000;

// A family without a hot-word path would drop them unseen: the caller hears so and may ask again without.
std::optional<ExecutorBindingError> unusable_hotwords(const TranscriptionOptions& options, const AdapterRoute& r) {
    // Missing hot words and an empty list are treated alike, so only a request that really brings
    // some can be refused.
    if (!options.hotwords || options.hotwords->empty() || r.phrase_bias.kind != arch::PhraseBiasSupport::Kind::Unsupported) return std::nullopt;
    return ExecutorBindingError{ExecutorBindingError::PhraseBiasUnsupported{r.adapter_id, r.model_family}};
}

}  // namespace

std::optional<DecoderStatePlanningError> window_format_error(const audio::AudioBuffer& window) {
    // A channel count of 0 passes as mono too. A mono window at 44100 Hz is refused and the error
    // reports 44100; nothing is resampled here.
    if (window.sample_rate_hz == kFamilyRateHz && window.channels <= 1) return std::nullopt;
    return DecoderStatePlanningError{DecoderStatePlanningError::InvalidSampleRate{window.sample_rate_hz}};
}

// The checks run from the route to the request: executor, window format, hot words, alignment. The
// executor lookup must come first, since two of the later errors quote the executor's id.
std::expected<TranscriptionResult, ExecutorBindingError> execute_request(const RouteTable& offline,
                                                                         const RequestExecutionPlan& plan) {
    const AdapterRoute& r = plan.adapter_route;
    const ExecutorRoute* entry = find_executor_route(offline, r);
    if (entry == nullptr) {
        return std::unexpected(ExecutorBindingError{ExecutorBindingError::ExecutorUnavailable{r.adapter_id, r.model_family, capability_key(r)}});
    }
    if (auto refused = window_format_error(plan.audio)) {
        return std::unexpected(ExecutorBindingError{
            ExecutorBindingError::ExecutorFailed{entry->executor->executor_id(), r.adapter_id, refused->to_string()}});
    }
    if (auto refused = unusable_hotwords(plan.options, r)) return std::unexpected(std::move(*refused));
    // Asked of the executor and not of the route, because support for alignment is known only
    // there.
    if (plan.options.forced_alignment_words && !entry->executor->supports_forced_alignment()) {
        return std::unexpected(ExecutorBindingError{ExecutorBindingError::ExecutorFailed{
            entry->executor->executor_id(), r.adapter_id, "this model cannot align words to audio", true}});
    }
    return entry->executor->execute(plan);
}

namespace {

// The pack's route and its executor in the offline table; none for an auxiliary pack.
struct PackRoute {
    AdapterRoute route;
    // Not owned, and null when the route is known but the offline table has no executor for it.
    // Callers that use it must test it.
    const ExecutorRoute* entry = nullptr;
};

// Fails only for an auxiliary pack. A missing executor is no error here, because sessions need
// just the route and look in another table.
std::expected<PackRoute, ExecutorBindingError> pack_route(const SharedExecutionServices& services, const VerifiedPack& pack) {
    if (const auto* aux = std::get_if<ModelIdentity::Aux>(&pack.identity.kind)) return std::unexpected(not_a_recognition_pack(*aux));
    // Verification resolved the architecture against this same inventory.
    const auto& asr = std::get<ModelIdentity::Asr>(pack.identity.kind);
    // Used without a null test on the next line, so only an identity whose architecture is in the
    // inventory may reach this point.
    const arch::BuiltinArchitectureDescriptor* descriptor = arch::find_builtin_descriptor(asr.model_architecture);
    PackRoute out{arch::adapter_route(*descriptor), nullptr};
    out.entry = find_executor_route(*services->dispatch().offline, out.route);
    return out;
}

// The lane a live session of this thread runs on: the caller's, else the CPU's.
execution::ExecutionLaneKey session_lane() {
    if (auto lane = execution::current_device_lane_scope()) return *lane;
    return execution::select_execution_device(execution::LaneBackend::Cpu);
}

// A file request of a thread that chose no device runs on the CPU lane its live sessions run on:
// they share the model's owners, and an owner's graphs compute only under the placement they
// were built under.
bool runs_on_session_lane() {
    // A lane already in scope is the caller's choice and is left alone.
    if (execution::current_device_lane_scope()) return false;
    const ggml_runtime::LaneDevice choice = ggml_runtime::current_thread_graph_backend();
    const auto* coarse = std::get_if<ggml_runtime::CoarseTarget>(&choice);
    // No choice at all and an explicit CPU-only choice both count as having no device; any other
    // target answers false and keeps the thread's own placement.
    return std::holds_alternative<std::monostate>(choice) || (coarse && *coarse == ggml_runtime::CoarseTarget::CpuOnly);
}

}  // namespace

std::expected<TranscriptionResult, ExecutorBindingError> transcribe_verified_pack(const SharedExecutionServices& services,
                                                                                  const VerifiedPack& pack,
                                                                                  TranscriptionOptions options,
                                                                                  audio::AudioBuffer audio,
                                                                                  ServeBatchSwitch serve_batch,
                                                                                  ExecutionPlacement placement) {
    auto route = pack_route(services, pack);
    if (!route) return std::unexpected(std::move(route.error()));
    // Options and audio are moved into the plan, while the pack's source is cloned, so the
    // caller's pack stays usable for further requests. The lane is left out here because it is not
    // settled until the scope has been entered.
    RequestExecutionPlan plan{.options = std::move(options),
                              .adapter_route = route->route,
                              .pack = {clone_runtime_source(pack.pack.source), pack.pack.index, nullptr},
                              .services = services,
                              .decoder_state_plan = nullptr,
                              .audio = std::move(audio),
                              .placement = placement,
                              .serve_batch = serve_batch};
    auto scope = execution::capture_and_enter_request_scope(*services);
    // Declared outside the if so that the guard, when set, lasts through execute_request. Being
    // declared after the request scope, it is also undone before it.
    std::optional<execution::PreviousRequestLaneKey> lane;
    if (runs_on_session_lane()) lane.emplace(session_lane());
    // Read under the request's scope: the lane it resolved to, which families key their owners by.
    plan.lane = session_lane();
    // The route's entry is not passed on: execute_request repeats the lookup in the same table and
    // reports a missing executor itself.
    return execute_request(*services->dispatch().offline, plan);
}

std::expected<StartedStreamingSession, ExecutorBindingError> start_verified_pack_session(const SharedExecutionServices& services,
                                                                                        const VerifiedPack& pack,
                                                                                        StreamingSessionRequest request) {
    auto route = pack_route(services, pack);
    if (!route) return std::unexpected(std::move(route.error()));
    const AdapterRoute& r = route->route;
    auto executor = find_streaming_executor(*services->dispatch().streaming, r);
    if (executor == nullptr) {
        return std::unexpected(ExecutorBindingError{ExecutorBindingError::ExecutorUnavailable{r.adapter_id, r.model_family, capability_key(r)}});
    }
    if (auto refused = unusable_hotwords(request.options, r)) return std::unexpected(std::move(*refused));
    // The pack decides these fields, so whatever the caller had put in them is overwritten. All
    // must be set before the executor sees the request.
    request.adapter_route = r;
    request.architecture_id = std::string(r.model_architecture);
    request.pack = PackHandle{clone_runtime_source(pack.pack.source), pack.pack.index, nullptr};
    request.services = services;
    auto scope = execution::capture_and_enter_request_scope(*services);
    request.lane_key = session_lane();
    // The transducer stream is tried first. An error ends the start, while a null stream without
    // an error means the executor offers none, and a worker session is started from the same
    // request.
    auto stream = executor->start_transducer_stream(request);
    if (!stream) return std::unexpected(std::move(stream.error()));
    if (*stream) return StartedStreamingSession{executor->streaming_executor_id(), nullptr, std::move(*stream)};
    auto worker = executor->start_session(request);
    if (!worker) return std::unexpected(std::move(worker.error()));
    return StartedStreamingSession{executor->streaming_executor_id(), std::move(*worker), nullptr};
}

std::expected<void, ExecutorBindingError> prepare_verified_pack(const SharedExecutionServices& services, const VerifiedPack& pack) {
    // The rate doubles as the sample count: 16000 samples at 16 kHz plan a window of exactly one
    // second.
    return plan_verified_pack_window(services, pack, kFamilyRateHz);
}

std::expected<void, ExecutorBindingError> plan_verified_pack_window(const SharedExecutionServices& services, const VerifiedPack& pack,
                                                                    std::uint64_t samples) {
    auto route = pack_route(services, pack);
    if (!route) return std::unexpected(std::move(route.error()));
    const AdapterRoute& r = route->route;
    if (route->entry == nullptr) {
        return std::unexpected(ExecutorBindingError{ExecutorBindingError::ExecutorUnavailable{r.adapter_id, r.model_family, capability_key(r)}});
    }
    // The plan request below holds pointers to this handle and to the options, so both must be
    // named locals that outlive the planning call.
    const PackHandle handle{clone_runtime_source(pack.pack.source), pack.pack.index, nullptr};
    const TranscriptionOptions options;
    DecoderStatePlanRequest request{&handle, &options, {samples, kFamilyRateHz, 1}, {samples, kFamilyRateHz, 1, 0}};
    auto scope = execution::capture_and_enter_request_scope(*services);
    // Only success or failure is passed on; the plan itself is dropped. For 8000 samples this asks
    // whether the family can take half a second.
    auto planned = route->entry->executor->plan_decoder_state(r, request);
    if (!planned) return std::unexpected(std::move(planned.error()));
    return {};
}

// An unknown architecture, or a family that states no minimum, gets 1, which still rules out an
// empty window. The pack's metadata is parsed only when the family has a function that needs it.
std::expected<std::uint64_t, std::string> minimum_window_samples(std::string_view architecture, const ggml_runtime::RuntimeSource& source) {
    const arch::BuiltinArchitectureDescriptor* descriptor = arch::find_builtin_descriptor(architecture);
    if (descriptor == nullptr || descriptor->audio_minimum == nullptr) return 1;
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return std::unexpected(std::move(metadata.error().message));
    return descriptor->audio_minimum(*metadata);
}

std::expected<std::uint64_t, std::string> minimum_window_samples(const VerifiedPack& pack) {
    const auto* asr = std::get_if<ModelIdentity::Asr>(&pack.identity.kind);
    // An auxiliary pack gets 1 and no error, although pack_route would refuse it.
    if (asr == nullptr) return 1;
    return minimum_window_samples(asr->model_architecture, pack.pack.source);
}

bool verified_pack_aligns(const SharedExecutionServices& services, const VerifiedPack& pack) {
    auto route = pack_route(services, pack);
    // A routing error and a missing executor both read as false, so the caller cannot tell them
    // from an executor that lacks alignment.
    return route && route->entry != nullptr && route->entry->executor->supports_forced_alignment();
}

void release_verified_pack(const SharedExecutionServices& services, const VerifiedPack& pack) {
    auto route = pack_route(services, pack);
    // With no executor there is nobody to ask, so the call returns quietly and may be made for any
    // verified pack.
    if (!route || route->entry == nullptr) return;
    // The executor is given only the content id, so that id must match the one it filed the pack's
    // state under.
    route->entry->executor->release_pack(ggml_runtime::runtime_source_content_id(pack.pack.source));
}

}  // namespace vestral::registry
