/*
 * Turns one window of a streaming session into an ordinary request and runs it.
 * run_snapshot_request copies the session's options, merges the committed text into the prompt,
 * cuts the audio to the session envelope, plans the decoder state through the route table and
 * rebinds that plan to the session's reserve before family_request is called. The session state is
 * read but not changed. Planning errors leave as ExecutorBindingError.
 */
#include "registry/snapshot_request.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "common/unicode_trim.h"
#include "execution/native_execution_scope.h"
#include "execution/thread_hint.h"
#include "registry/request_dispatch.h"

namespace vestral::registry {

namespace {

ExecutorBindingError snapshot_failed(const SnapshotRequestState& state, const DecoderStatePlanningError& error) {
    return {ExecutorBindingError::ExecutorFailed{state.executor_id, state.adapter_id, error.to_string()}};
}

DecoderStatePlanningError rebind_failed(DecoderStateError source) {
    return {DecoderStatePlanningError::ResidentRebind{std::move(source)}};
}

// The window's last `max_samples` samples, after the planning checks.
std::expected<audio::AudioBuffer, DecoderStatePlanningError> envelope_window(const audio::AudioBuffer& window,
                                                                             uint64_t max_samples) {
    auto samples = audio::audio_samples_slice(window.samples);
    if (window.sample_rate_hz == 0) return std::unexpected(DecoderStatePlanningError{DecoderStatePlanningError::InvalidSampleRate{0}});
    if (samples.empty()) {
        return std::unexpected(DecoderStatePlanningError{DecoderStatePlanningError::InvalidShape{DecoderStateError{DecoderStateError::EmptyInvocation{}}}});
    }
    if (auto refused = window_format_error(window)) return std::unexpected(std::move(*refused));
    if (samples.size() <= max_samples) return window;
    // The oldest samples go: with 500000 samples and a limit of 480000, the tail starts at index
    // 20000. The subtraction cannot wrap, since shorter windows have returned above.
    auto tail = samples.subspan(samples.size() - max_samples);
    return audio::AudioBuffer{audio::AudioSamples::shared(std::vector<float>(tail.begin(), tail.end())), window.sample_rate_hz, 1};
}

}  // namespace

std::optional<std::string> merge_context_prompt(std::optional<std::string_view> prompt,
                                                std::optional<std::string_view> context) {
    // Nullopt means the caller keeps its prompt and token ids as they are; it does not mean an
    // empty prompt.
    if (!context) return std::nullopt;
    std::string_view trimmed_context = trim_unicode_whitespace(*context);
    if (trimmed_context.empty()) return std::nullopt;
    std::string_view trimmed_prompt = prompt ? trim_unicode_whitespace(*prompt) : std::string_view{};
    if (trimmed_prompt.empty()) return std::string(trimmed_context);
    std::string merged(trimmed_prompt);
    merged += '\n';
    merged += trimmed_context;
    return merged;
}

std::expected<SharedDecoderStatePlan, ExecutorBindingError> route_plan_decoder_state(const RouteTable& table,
                                                                                    const AdapterRoute& route,
                                                                                    const DecoderStatePlanRequest& request) {
    const ExecutorRoute* entry = find_executor_route(table, route);
    if (entry == nullptr) {
        return std::unexpected(ExecutorBindingError{ExecutorBindingError::ExecutorUnavailable{route.adapter_id, route.model_family, capability_key(route)}});
    }
    return entry->executor->plan_decoder_state(route, request);
}

std::expected<SharedDecoderStatePlan, DecoderStatePlanningError> rebind_request_plan_to_session_reserve(
    SharedDecoderStatePlan request, const SharedDecoderStatePlan& session) {
    // Null on both sides agrees that there is no decoder state; null on one side is refused next.
    if (!request && !session) return SharedDecoderStatePlan{};
    if (!request || !session) return std::unexpected(DecoderStatePlanningError{DecoderStatePlanningError::StateClassChanged{}});
    using E = DecoderStateError;
    // Counts are compared first because the loop below looks up request ids only: a request with
    // self_kv against a reserve with self_kv and cross_kv would otherwise pass.
    if (request->states.size() != session->states.size()) {
        return std::unexpected(rebind_failed({E::StateCountMismatch{request->states.size(), session->states.size()}}));
    }
    if (request->states.empty()) return std::unexpected(rebind_failed({E::EmptyStateSet{}}));
    std::map<std::string_view, DecoderStateKind> reserve;
    for (const auto& s : session->states) reserve.emplace(s.id, s.kind);
    for (const auto& s : request->states) {
        auto it = reserve.find(s.id);
        if (it == reserve.end()) return std::unexpected(rebind_failed({E::StateIdSetMismatch{s.id}}));
        if (it->second != s.kind) return std::unexpected(rebind_failed({E::StateKindMismatch{s.id, it->second, s.kind}}));
    }
    // The result keeps the request's states but takes the session's envelope, so the envelope the
    // request was planned with is dropped. A new plan is built and neither input is altered.
    return std::make_shared<const DecoderStatePlan>(DecoderStatePlan{request->states, session->envelope});
}

RuntimeCacheKey runtime_cache_key_with_adapter(const RequestExecutionPlan& plan, std::string_view family_label,
                                               PlacementClass placement, const ggml_runtime::RuntimeSource& source) {
    // Keys are equal when all three parts match, so the same pack on the same placement with
    // another adapter path gets a different key.
    RuntimeCacheKey key;
    key.adapter_tag = "adapter=" + (plan.options.active_adapter ? plan.options.active_adapter->path : std::string("none"));
    key.runtime_label = std::string(family_label) + ":" + std::string(placement_class_name(placement));
    // An identity already held in the options is used as it is; the source's content id is asked
    // for only without one.
    key.identity = plan.options.identity ? (*plan.options.identity)[0] : ggml_runtime::runtime_source_content_id(source);
    return key;
}

std::expected<TranscriptionResult, ExecutorBindingError> run_snapshot_request(const SnapshotRequestState& state,
                                                                             const audio::AudioBuffer& window,
                                                                             std::optional<std::string_view> context) {
    // Guards restore in reverse order on every exit, an exception included.
    auto execution_scope = execution::capture_and_enter_request_scope(*state.services);
    execution::PreviousRequestLaneKey request_scope(state.lane_key);
    execution::ScopedThreadHint hint(state.options.thread_hint);

    // Merging into a copy keeps the committed text of one call out of the next; the session's own
    // prompt is the base each time.
    TranscriptionOptions options = state.options;
    if (auto merged = merge_context_prompt(options.prompt, context)) {
        options.prompt = std::move(merged);
        // Token ids that came with the session prompt would not cover the merged text, so they go
        // when the prompt is replaced.
        options.prompt_token_ids.reset();
    }
    // Options move into the plan, so later steps read plan.options. Audio and decoder_state_plan
    // are first values: with a session plan both are replaced below, without one the whole window
    // and a null plan reach the family.
    RequestExecutionPlan plan{.options = std::move(options),
                              .adapter_route = state.adapter_route,
                              .pack = clone_pack_handle(state.pack),
                              .services = state.services,
                              .decoder_state_plan = nullptr,
                              .audio = window,
                              .placement = {.placement_class = state.placement_class},
                              .lane = state.lane_key};
    if (!state.session_plan) {
        // No planning checks without a plan, but the family still times its output at 16 kHz mono.
        if (auto refused = window_format_error(window)) return std::unexpected(snapshot_failed(state, *refused));
    } else {
        auto cut = envelope_window(window, state.session_plan->envelope.max_samples);
        if (!cut) return std::unexpected(snapshot_failed(state, cut.error()));
        plan.audio = std::move(*cut);
        // Built after the cut, so the invocation counts the samples that will be decoded: for a
        // window of 500000 cut to 480000 it says 480000. The request points at plan.options and
        // state.pack, which must stay in place while the planner runs.
        DecoderStatePlanRequest request{
            .pack = &state.pack,
            .options = &plan.options,
            .invocation = {audio::audio_samples_slice(plan.audio.samples).size(), plan.audio.sample_rate_hz, 1},
            .envelope = state.session_plan->envelope,
            .placement_class = state.placement_class};
        auto planned = route_plan_decoder_state(*state.services->dispatch().streaming, state.adapter_route, request);
        if (!planned) return std::unexpected(std::move(planned.error()));
        auto rebound = rebind_request_plan_to_session_reserve(std::move(*planned), state.session_plan);
        if (!rebound) return std::unexpected(snapshot_failed(state, rebound.error()));
        plan.decoder_state_plan = std::move(*rebound);
    }
    auto result = state.family_request(plan);
    if (result) result->decode_detail.reset();
    return result;
}

}  // namespace vestral::registry
