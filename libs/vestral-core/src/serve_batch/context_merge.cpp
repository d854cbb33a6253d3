/*
 * Merges the scopes of several requests into one by comparing each with the first and refusing at
 * the first mismatch. The result is a copy of the first scope, with the failure and telemetry
 * lists of all scopes joined and the job token kept only if all agree.
 */
#include "serve_batch/context_merge.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace vestral::serve_batch {

namespace {

using execution::NativeExecutionScope;

// The parts of the lane that say where work runs; the resolved route may differ.
bool same_lane(const std::optional<execution::ExecutionLaneKey>& a, const std::optional<execution::ExecutionLaneKey>& b) {
    // Two absent lanes match, but an absent and a present one do not.
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->device.route == b->device.route && a->placement == b->placement && a->backend == b->backend;
}

bool has_exclusive_observation(const NativeExecutionScope& scope) { return scope.receipt_recorder || scope.observation_sink; }

// Checks only `other` for exclusive observation; the caller has to check `first` itself.
bool shares_scope(const NativeExecutionScope& first, const NativeExecutionScope& other) {
    return first.job_token_override == other.job_token_override && same_lane(first.device_lane, other.device_lane) &&
           first.graph_backend == other.graph_backend && first.memory_broker == other.memory_broker &&
           first.owner_number == other.owner_number && first.vad_runtime_cell == other.vad_runtime_cell &&
           !has_exclusive_observation(other) && first.lane_placement == other.lane_placement;
}

// First-seen order, handles compared by identity; none when nothing was collected.
template <class List, class Member>
List union_of(std::span<const NativeExecutionScope> scopes, Member member) {
    // Takes the element type from the list's pointee, so one template serves both list types. With
    // lists {a, b} and {b, c} the result is {a, b, c}: a handle shared by two requests is kept
    // once and so is notified once per event.
    std::vector<typename List::element_type::value_type> out;
    for (const auto& scope : scopes) {
        const List& list = scope.*member;
        if (!list) continue;
        for (const auto& handle : *list)
            if (std::ranges::find(out, handle) == out.end()) out.push_back(handle);
    }
    if (out.empty()) return nullptr;
    return std::make_shared<const typename List::element_type>(std::move(out));
}

}  // namespace

MergedScope merge_serve_batch_request_contexts(std::span<const NativeExecutionScope> scopes) {
    if (scopes.empty()) return std::monostate{};
    // The first scope is the reference and is never reported itself, so the refusal names index 1.
    // A single scope with a recorder or sink passes.
    const NativeExecutionScope& first = scopes.front();
    // A scope that records its own receipt or observations can only be used alone.
    if (scopes.size() > 1 && has_exclusive_observation(first)) return ScopeRefused{1};
    for (size_t i = 1; i < scopes.size(); ++i)
        if (!shares_scope(first, scopes[i])) return ScopeRefused{i};
    // Fields not overwritten below come from the first scope, including parts of the lane that
    // same_lane does not compare.
    NativeExecutionScope merged = first;
    merged.failure_observations = union_of<ggml_runtime::FailureList>(scopes, &NativeExecutionScope::failure_observations);
    merged.telemetry = union_of<ggml_runtime::TelemetryList>(scopes, &NativeExecutionScope::telemetry);
    const bool same_token = std::ranges::all_of(scopes, [&](const auto& s) { return s.job_token == first.job_token; });
    // No single request's token can stand for the whole batch, so a default-constructed one is
    // used.
    if (!same_token) merged.job_token = {};
    return merged;
}

}  // namespace vestral::serve_batch
