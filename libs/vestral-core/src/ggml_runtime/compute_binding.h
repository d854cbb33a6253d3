#pragma once
// What a runner graph's computes confirm and report beside the compute itself: that the runner is
// still bound to the device, lane placement and exact pin it was built for, the execution
// observation and backend memory receipts of that device, and where the graph's nodes were placed.
// The graph layer declares these; the execution layer, which owns the thread's observation sink
// and request receipt, defines them (execution/compute_binding.cpp).
#include <ggml-backend.h>
#include <ggml.h>

#include <expected>
#include <string>

#include "ggml_runtime/cpu_graph.h"

namespace vestral::ggml_runtime {

// A device name as runners compare it: trimmed and cut to its first 128 characters.
std::string device_stable_id(const char* name);

// The first compute checks device, identity, placement and the exact pin, then reports the
// execution observation; later computes recheck the placement and report again to a new sink.
std::expected<void, GgmlCpuGraphError> check_runner_binding(RunnerGraph& graph);

// After a runner is built: records the thread's lane placement in its identity, then the exact-pin
// check, its execution observation (when the thread pins a device, carries a memory scope or an
// observation sink) and its first memory receipt.
std::expected<void, GgmlCpuGraphError> bind_built_runner(GgmlGraphRunner& runner);

// A lane memory scope is active while the thread has a memory broker.
bool lane_memory_scope_active();
// Reads the backend's memory statistics after a graph compute into the thread's observation as
// receipts; a backend without a usable memory interface or statistics leaves an unavailable receipt.
void record_after_compute_memory_receipt(ggml_backend_t backend);

PlacementSummary build_placement_summary(const RunnerGraph& graph, ggml_cgraph* cgraph);

}  // namespace vestral::ggml_runtime
