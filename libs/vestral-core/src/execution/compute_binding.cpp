/*
 * Checks that a graph runner still matches the device, scheduler use and lane placement recorded
 * in its identity, and reports the runner to the thread's observation. A runner gets the complete
 * check until it passes once; later calls compare only what belongs to the thread, which is its
 * placement, sink and receipt. Memory statistics go to the same observation, read at binding when
 * a memory broker is present and again after a compute. A separate summary counts on which backend
 * each node of a graph was placed.
 */
#include "ggml_runtime/compute_binding.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <variant>

#include "common/checked_math.h"
#include "execution/exact_backend_check.h"
#include "execution/native_execution_scope.h"
#include "execution/observation_sink.h"
#include "ggml_runtime/graph_compute.h"
#include "memory_admission/backend_memory_abi.h"
#include "memory_admission/native_allocation.h"

namespace vestral::ggml_runtime {

namespace {

using Result = std::expected<void, GgmlCpuGraphError>;

// The no-lane value becomes an empty optional, so an error can tell a missing placement from a
// named one.
std::optional<std::string> placement_text(uint8_t placement) {
    if (placement == execution::kNoLanePlacement) return std::nullopt;
    return execution::lane_placement_name(placement);
}

// Placement is read from the calling thread, so a runner built under one lane is refused when it
// is used under another.
Result check_placement(const RunnerGraph& graph) {
    const uint8_t actual = execution::current_lane_placement();
    if (actual == graph.identity.placement) return {};
    return std::unexpected(GgmlCpuGraphError{.kind = GraphErrorKind::RunnerPlacementChanged,
                                             .opt_a = placement_text(graph.identity.placement),
                                             .opt_b = placement_text(actual)});
}

void report_observation(ggml_backend_t backend, GraphBackendKind kind, const RunnerIdentity& id) {
    execution::record_execution_observation(execution::observation_backend_key(backend), static_cast<uint8_t>(kind),
                                            id.backend_name, id.provider, id.stable_id, id.device, id.scheduler);
}

// Remembers the sink and receipt that were told, which lets check_runner_binding notice a newly
// installed one by comparing them.
void report_observation(RunnerGraph& graph) {
    report_observation(graph.backend->get(), graph.backend_kind, graph.identity);
    graph.observation_sink = execution::current_observation_sink_pointer();
    graph.receipt = execution::current_receipt();
}

Result check_exact_backend(GraphBackendKind kind, BackendProvider provider, const std::string& stable_id, bool scheduler) {
    auto exact = execution::check_exact_backend_match(kind, provider, stable_id, scheduler);
    if (!exact) return std::unexpected(graph_error::execution_device(std::move(exact.error())));
    return {};
}

// True for operations that only reinterpret or hold data: "RESHAPE" gives true, "MUL_MAT" false. A
// null name counts as "NONE" and so gives true.
bool view_like(const char* op) {
    static constexpr std::array<std::string_view, 5> kNoCompute = {"NONE", "VIEW", "RESHAPE", "PERMUTE", "TRANSPOSE"};
    return std::find(kNoCompute.begin(), kNoCompute.end(), std::string_view(op ? op : "NONE")) != kNoCompute.end();
}

// Reads the backend's memory statistics into the thread's observation as receipts; a backend
// without a usable memory interface or statistics leaves an unavailable receipt.
void record_backend_memory_receipt(ggml_backend_t backend, memory_admission::ReceiptLifecycle lifecycle) {
    using memory_admission::UnknownBytesReason;
    // Receipts only go to the thread's sink: without one the statistics are not read at all.
    if (execution::current_observation_sink_pointer() == nullptr) return;
    const uint64_t key = execution::observation_backend_key(backend);
    // The null test must come first, since asking a null backend for its device is not allowed.
    if (backend == nullptr || ggml_backend_get_device(backend) == nullptr) {
        execution::observe_unavailable_memory_stats(key, lifecycle, UnknownBytesReason::AbiUnavailable);
        return;
    }
    auto handle = memory_admission::resolve_backend_memory_api(backend);
    // An interface may resolve and still lack the statistics call; both cases are recorded as
    // AbiUnavailable, whereas a query that fails is StatsUnavailable below.
    if (!handle || handle->api->get_stats == nullptr) {
        execution::observe_unavailable_memory_stats(key, lifecycle, UnknownBytesReason::AbiUnavailable);
        return;
    }
    // A successful query merges its receipts itself.
    if (!memory_admission::query_backend_memory_stats(*handle, lifecycle)) {
        execution::observe_unavailable_memory_stats(key, lifecycle, UnknownBytesReason::StatsUnavailable);
    }
}

}  // namespace

// The provider is classified from this text and the text is compared with the stored identity, so
// a change to how it is formed makes existing identities mismatch. A null name is treated as
// empty.
std::string device_stable_id(const char* name) { return graph_node_label(name ? name : "", 128); }

// Once `bound` is set, the device is not examined again; whoever changes the backend or scheduler
// of a bound graph gets no identity check here.
Result check_runner_binding(RunnerGraph& graph) {
    if (graph.bound) {
        // Rechecked on each call because the same bound runner can be reached while the thread has
        // a different placement.
        if (auto placed = check_placement(graph); !placed) return placed;
        // A sink or receipt installed since the last report learns of the runner now.
        if (execution::current_observation_sink_pointer() != graph.observation_sink || execution::current_receipt() != graph.receipt) {
            report_observation(graph);
        }
        return {};
    }
    ggml_backend_t backend = graph.backend->get();
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    if (device == nullptr) return std::unexpected(memory_admission::backend_without_device());
    const std::string stable_id = device_stable_id(ggml_backend_dev_name(device));
    const BackendProvider provider = classify_backend_provider(stable_id);
    const bool scheduler = graph.scheduler != nullptr;
    const RunnerIdentity& expected = graph.identity;
    const bool expected_scheduler = expected.scheduler;
    // Having a scheduler is part of the identity: if the identity says false and the graph holds
    // one, the call fails with flag_a false and flag_b true, even when the device is the same.
    if (provider != expected.provider || stable_id != expected.stable_id || scheduler != expected_scheduler) {
        return std::unexpected(GgmlCpuGraphError{.kind = GraphErrorKind::RunnerIdentityChanged,
                                                 .text = backend_provider_label(expected.provider),
                                                 .flag_a = expected_scheduler,
                                                 .flag_b = scheduler,
                                                 .text_b = expected.stable_id,
                                                 .text_c = backend_provider_label(provider),
                                                 .text_d = stable_id});
    }
    // Both remaining checks come before the report, so a refused runner never reaches the
    // observation from here.
    if (auto placed = check_placement(graph); !placed) return placed;
    if (auto exact = check_exact_backend(graph.backend_kind, provider, stable_id, scheduler); !exact) return exact;
    report_observation(graph);
    if (lane_memory_scope_active()) record_backend_memory_receipt(backend, memory_admission::ReceiptLifecycle::BackendInitialized);
    // Set last, so a failure above leaves the graph unbound and the next call repeats the complete
    // check.
    graph.bound = true;
    return {};
}

// Stamps the current placement into the identity before anything else, as the value that later
// placement checks compare with. The identity's device fields must already be filled, because the
// exact-backend check reads them.
Result bind_built_runner(GgmlGraphRunner& runner) {
    runner.identity.placement = execution::current_lane_placement();
    const RunnerIdentity& id = runner.identity;
    if (auto exact = check_exact_backend(runner.backend_kind, id.provider, id.stable_id, id.scheduler); !exact) return exact;
    const bool pinned = std::holds_alternative<ExactDevicePin>(current_thread_graph_backend());
    const bool memory_scope = lane_memory_scope_active();
    // Any one of the three is enough: a thread pinned to an exact device, a memory broker, or an
    // installed sink. With none of them the runner is built without a report.
    if (pinned || memory_scope || execution::current_observation_sink()) {
        report_observation(runner.backend->get(), runner.backend_kind, id);
    }
    if (memory_scope) record_backend_memory_receipt(runner.backend->get(), memory_admission::ReceiptLifecycle::BackendInitialized);
    return {};
}

// The presence of a memory broker on the thread is what counts as a scope; both binding functions
// ask this before they read statistics.
bool lane_memory_scope_active() { return execution::current_memory_broker() != nullptr; }


// Does not ask for a memory scope itself, so with a sink installed the statistics are read on each
// call; a caller that wants them only inside a scope must test that first.
void record_after_compute_memory_receipt(ggml_backend_t backend) {
    record_backend_memory_receipt(backend, memory_admission::ReceiptLifecycle::AfterGraphCompute);
}

// Counts per backend name: map a holds all nodes, map b their bytes, map c only nodes that
// compute. A 400-byte MUL_MAT and a 400-byte RESHAPE on one backend give 2, 800 and 1, so the
// bytes are a sum over nodes and not the memory in use, because a view shares its source's
// storage.
PlacementSummary build_placement_summary(const RunnerGraph& graph, ggml_cgraph* cgraph) {
    PlacementSummary summary;
    ggml_backend_t main = graph.backend->get();
    const int n = ggml_graph_n_nodes(cgraph);
    for (int i = 0; i < n; ++i) {
        ggml_tensor* node = ggml_graph_node(cgraph, i);
        if (node == nullptr) continue;
        // Without a scheduler every node counts as placed on the main backend. With one, a node
        // may have no backend yet and falls under "<unassigned>".
        ggml_backend_t placed = graph.scheduler ? ggml_backend_sched_get_tensor_backend(graph.scheduler->sched, node) : main;
        const char* name = placed ? ggml_backend_name(placed) : nullptr;
        const std::string label = name ? name : "<unassigned>";
        summary.count_map_a[label] = saturating_add(summary.count_map_a[label], 1);
        summary.count_map_b[label] = saturating_add(summary.count_map_b[label], ggml_nbytes(node));
        const char* op = ggml_op_desc(node);
        if (view_like(op)) continue;
        summary.count_map_c[label] = saturating_add(summary.count_map_c[label], 1);
        // Samples show only computing nodes that the scheduler put somewhere other than the main
        // backend, unassigned ones included.
        if (!graph.scheduler || placed == main) continue;
        auto& samples = summary.sample_map[label];
        PlacementSample sample{ggml_get_name(node), op, ggml_nbytes(node)};
        // Keeps at most 16 distinct samples per backend; testing the size first also spares the
        // search once the list is full.
        if (samples.size() < 16 && std::find(samples.begin(), samples.end(), sample) == samples.end()) samples.push_back(sample);
    }
    return summary;
}

}  // namespace vestral::ggml_runtime
