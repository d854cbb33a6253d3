#pragma once
// A built graph run on its runner: its outputs marked (the first under the result's label, the rest
// under the taps'), allocated when asked before the uploads so a failed allocation is not reported
// as a failed upload, its inputs filled, then computed and read back in order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ggml_runtime/graph_compute.h"
#include "nn/labelled.h"

namespace vestral::nn {

// The values an input is filled from; their element type is the tensor's.
using GraphValues = std::variant<std::span<const std::int32_t>, std::span<const std::uint16_t>, std::span<const float>>;

// One i32 input of a graph, as ggml_runtime::GraphUpload is one f32 input.
struct GraphUploadI32 {
    ggml_tensor* tensor;
    std::span<const std::int32_t> values;
    const char* name;
    const char* label;
};

struct GraphOnce {
    std::vector<ggml_tensor*> outputs;  // read back whole, in this order
    std::vector<ggml_runtime::GraphUpload> uploads;
    const char* result_label = "set_output";  // marking the first output
    const char* tap_label = "set_output";     // marking the outputs after it
    // When set, the graph is allocated under this label before the uploads.
    const char* prepare_label = nullptr;
    std::vector<GraphUploadI32> i32_uploads;  // uploaded before the f32 ones
    // Uploads of other element types, made after the f32 ones; a refusal is kept by the builder.
    std::function<void(GraphBuilder&)> upload;
    std::vector<GraphUploadI32> index_uploads = {};  // uploaded after the f32 ones

    void read(std::span<ggml_tensor* const> ts) { outputs.insert(outputs.end(), ts.begin(), ts.end()); }
};

// The values read back, taken in the order they were named.
class ReadBack {
public:
    ReadBack(std::vector<std::vector<float>> values, std::chrono::steady_clock::duration took) : compute_time(took), values_(std::move(values)) {}
    std::chrono::steady_clock::duration compute_time;  // of the compute and read-back alone
    std::vector<float> next() { return std::move(values_.at(at_++)); }
    std::vector<std::vector<float>> next(std::size_t count);

private:
    std::vector<std::vector<float>> values_;
    std::size_t at_ = 0;
};

// Opening the graph (the runner's text), a build or upload step (its label), or the compute failed.
struct GraphOnceError {
    enum class Stage : std::uint8_t { Start, Build, Upload, Compute };
    Stage stage;
    const char* label = "";
    std::string cause;
    ggml_runtime::GgmlCpuGraphError refusal{};  // Build, Upload, Compute: the failure itself
    // "<network> graph step '<label>' failed: …", "<network> graph execution failed: …".
    std::string to_string(std::string_view network) const;
    // The stage a caller's backend text names: `start` for opening the graph, `compute`, or the step's label.
    const char* stage_label(const char* start, const char* compute = "compute") const;
};

// The failure as a stage's error: a refused step as its build failure, the rest as its execution's.
template <class StageError>
StageError stage_error(const GraphOnceError& e) {
    using S = GraphOnceError::Stage;
    if (e.stage == S::Build || e.stage == S::Upload) return StageError::graph_build(e.label, e.refusal);
    return StageError::graph_execution(e.cause);
}

// The graph `build` adds computed once, with the outputs (result first, then taps) and inputs it names.
std::expected<ReadBack, GraphOnceError> compute_graph_once(ggml_runtime::GgmlGraphRunner& runner, const std::function<GraphOnce(GraphBuilder&)>& build);

// Read back on an existing builder, allocated without step buffers unless asked: the allocator reuses
// the memory of tensors read no more, so the working set is a layer's live tensors, not every layer's.

struct ReadBackLabels {
    const char* result;   // marking the first output
    const char* tap;      // marking the outputs after it
    const char* prepare;  // allocating the graph; with none its compute places it in step buffers
};

// A build or upload step failed (with its label), or else the compute did.
struct ReadBackError {
    std::optional<LabelledGraphError> step;
    ggml_runtime::GgmlCpuGraphError compute{};
};

// The marking, allocation and uploads alone, for a caller that computes the graph itself; false once
// the builder has failed.
bool place_outputs(GraphBuilder& b, std::span<const ggml_runtime::OutputRequest> outputs, const ReadBackLabels& labels,
                   std::span<const ggml_runtime::GraphUpload> uploads, bool step_buffers = false);

// The values of `outputs`, in their order, or the builder's first failure.
std::expected<std::vector<std::vector<float>>, ReadBackError> read_back_outputs(GraphBuilder& b, std::span<const ggml_runtime::OutputRequest> outputs,
                                                                                const ReadBackLabels& labels,
                                                                                std::span<const ggml_runtime::GraphUpload> uploads,
                                                                                bool step_buffers = false);

// A graph opened, built once and read back as read_back_outputs does (no step buffers): the build
// names its result, the taps read beside it (each of `tap_count` values) and the f32 inputs;
// `upload`, when set, fills further inputs (of any type, in its own order) after those.
struct ReadBackGraph {
    ggml_runtime::OutputRequest result;
    std::vector<ggml_tensor*> taps = {};
    std::uint64_t tap_count = 0;
    std::vector<ggml_runtime::GraphUpload> uploads = {};
    std::function<void(GraphBuilder&)> upload = {};
};

struct ReadBackValues {
    std::vector<float> result;
    std::vector<std::vector<float>> taps;  // in the build's order
};

// Failures: opening the graph (Start), a build, marking or allocation step (Build), an upload
// (Upload) or the compute (Compute).
std::expected<ReadBackValues, GraphOnceError> read_back_once(ggml_runtime::GgmlGraphRunner& runner, const ReadBackLabels& labels,
                                                             const std::function<ReadBackGraph(GraphBuilder&)>& build);

// An input's tensor name (it goes into a refused upload) and the labels it is created, marked and
// filled under.
struct GraphInputNames { const char *name, *create, *mark, *upload; };

struct GraphInput {
    std::vector<uint64_t> dims;
    GraphInputNames names;
    GraphValues values;
};

// The label every output is marked under, and the one they are allocated under before the
// uploads (none: the compute allocates them).
struct GraphOutputLabels { const char *output, *prepare; };

struct FilledGraph {
    ggml_runtime::RunnerGraph graph;
    std::vector<ggml_tensor*> outputs;  // in the order the build named them
};

// A graph opened and built on inputs declared from a table, returned filled and ready to compute:
// `build` adds the nodes on the declared inputs (in the table's order) and returns the outputs.
// Failures: opening the graph (Start), a build step (Build) or an upload (Upload).
std::expected<FilledGraph, GraphOnceError> build_graph_on_inputs(
    ggml_runtime::GgmlGraphRunner& runner, const GraphOutputLabels& labels, std::span<const GraphInput> inputs,
    const std::function<std::vector<ggml_tensor*>(GraphBuilder&, std::span<ggml_tensor* const>)>& build);

// The graph build_graph_on_inputs builds, computed once with every output read back whole, in order.
// Failures: as build_graph_on_inputs, or the compute (Compute).
std::expected<ReadBack, GraphOnceError> compute_graph_on_inputs(
    ggml_runtime::GgmlGraphRunner& runner, const GraphOutputLabels& labels, std::span<const GraphInput> inputs,
    const std::function<std::vector<ggml_tensor*>(GraphBuilder&, std::span<ggml_tensor* const>)>& build);

}  // namespace vestral::nn
