#pragma once
// Graph build, compute and read-back on a runner graph. The first allocation freezes the graph;
// every ggml status becomes a result at once, and a failed compute or read-back poisons the graph.
#include <ggml.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "ggml_runtime/cpu_graph.h"

namespace vestral::ggml_runtime {

struct OutputRequest {
    ggml_tensor* tensor;
    uint64_t element_count;
};

// One f32 input of a graph: its tensor, its values, and the name and step label of its upload.
struct GraphUpload {
    ggml_tensor* tensor;
    std::span<const float> values;
    const char* name;
    const char* label;
};

// What a built graph reads back and uploads.
struct GraphIo {
    std::vector<OutputRequest> outputs;
    std::vector<GraphUpload> uploads;
};

struct BufferRequest {
    ggml_tensor* tensor;
    float* destination;
    uint64_t element_count;
};

// The first four fields of the evidence tie all outputs of one compute together.
struct ComputeOutputs {
    bool evidence_present = false;
    GraphLifecycleEvidence evidence;
    std::vector<std::vector<float>> values;
};

struct ComputeOutput {
    bool evidence_present = false;
    GraphLifecycleEvidence evidence;
    std::vector<float> values;
};

struct ComputeI32Output {
    bool evidence_present = false;
    GraphLifecycleEvidence evidence;
    std::vector<int32_t> values;
};

struct BuildOutputsResult {
    bool evidence_present = false;
    GraphLifecycleEvidence evidence;  // output_index 0, output_count 1
};

// The evidence of a compute result, when the graph carried one.
template <class Result>
std::optional<GraphLifecycleEvidence> evidence_of(const Result& result) {
    if (!result.evidence_present) return std::nullopt;
    return result.evidence;
}

struct RowPartitionedOutput {
    std::vector<float> values;
    std::vector<GraphLifecycleEvidence> evidence;  // one per row when present
};

// Scheduler poisoned, then graph poisoned.
std::expected<void, GgmlCpuGraphError> graph_guards(const RunnerGraph& graph);
// A null operand is refused before anything is read through it.
std::expected<void, GgmlCpuGraphError> require_operands(std::initializer_list<const ggml_tensor*> operands);
// Null operands, the graph guards, then a graph whose allocation has started refuses new work
// (named by the operation label).
std::expected<void, GgmlCpuGraphError> entry_checks(const RunnerGraph& graph, const char* label,
                                                    std::initializer_list<const ggml_tensor*> operands = {});

// Appends a side-effect root; the first also registers it with the graph's lifecycle binding.
std::expected<void, GgmlCpuGraphError> mark_side_effect_root(RunnerGraph& graph, ggml_tensor* tensor);
std::expected<void, GgmlCpuGraphError> mark_side_effect_root_plain(RunnerGraph& graph, ggml_tensor* tensor);
std::expected<void, GgmlCpuGraphError> checked_set_output(RunnerGraph& graph, ggml_tensor* tensor);
std::expected<TensorHandle, GgmlCpuGraphError> checked_argmax_first(RunnerGraph& graph, ggml_tensor* tensor);

std::expected<ComputeOutputs, GgmlCpuGraphError> compute_graph_outputs_f32(RunnerGraph& graph,
                                                                           std::span<const OutputRequest> requests);
std::expected<ComputeOutput, GgmlCpuGraphError> compute_graph_output(RunnerGraph& graph, ggml_tensor* tensor,
                                                                     uint64_t element_count);
std::expected<ComputeI32Output, GgmlCpuGraphError> compute_i32_output(RunnerGraph& graph, ggml_tensor* tensor,
                                                                      uint64_t element_count);
std::expected<BuildOutputsResult, GgmlCpuGraphError> build_compute_outputs(RunnerGraph& graph,
                                                                           std::span<const BufferRequest> requests);
std::expected<RowPartitionedOutput, GgmlCpuGraphError> compute_row_partitioned_output(RunnerGraph& graph,
                                                                                      ggml_tensor* tensor,
                                                                                      uint64_t rows,
                                                                                      uint64_t row_length);
// Computes the graph and hands its f32 [row_length, rows] output to `visit` row by row in order,
// reading whole rows at most `chunk_bytes` at a time (one row when a row is larger). False when
// the visitor refused a row, which ends the reading.
using OutputRowVisitor = std::function<bool(uint64_t row, std::span<const float> values)>;
std::expected<bool, GgmlCpuGraphError> compute_output_rows_chunked(RunnerGraph& graph, ggml_tensor* tensor, uint64_t rows,
                                                                   uint64_t row_length, uint64_t chunk_bytes,
                                                                   const OutputRowVisitor& visit);
std::expected<void, GgmlCpuGraphError> compute_side_effect_graph(RunnerGraph& graph);
// Builds and allocates the graph of the side-effect roots once: in a step buffer that holds every tensor, or,
// with `reuse_memory`, with a direct graph allocator whose intermediates share memory once read (a one-shot
// graph over large intermediates; inputs are then uploaded after this call).
std::expected<void, GgmlCpuGraphError> prepare_side_effect_graph(RunnerGraph& graph, bool reuse_memory = false);
// Builds the graph of the side-effect roots and these outputs (marked as outputs) once and
// allocates it; every later compute of the graph reuses it. The graph is allocated through the
// scheduler when the runner has one, else in a step buffer, or with a direct graph allocator when
// `use_step_buffers` is off (inputs are then uploaded after this call).
std::expected<void, GgmlCpuGraphError> allocate_runner_graph(RunnerGraph& graph, std::span<ggml_tensor* const> outputs,
                                                             bool use_step_buffers = true);

// Status handling shared by computes, read-backs and uploads.
std::expected<void, GgmlCpuGraphError> map_ggml_status(int32_t status);
std::expected<void, GgmlCpuGraphError> finish_compute_status(RunnerGraph& graph, int32_t status);

std::string graph_node_label(std::string_view text, size_t max_chars);

}  // namespace vestral::ggml_runtime
