#pragma once
// A network's whole graph computed once on its runner: the caller's build adds the nodes and names
// what is read back (its result first, then any taps) and the f32 and i32 inputs; a failure says
// where it happened, for the caller to word.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ggml_runtime/graph_compute.h"
#include "nn/labelled.h"

namespace vestral::nn {

// One i32 input of a graph (positions, ids), as ggml_runtime::GraphUpload is one f32 input.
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
    // When set, the graph is allocated under this label before the uploads, so a failed allocation
    // is not reported as a failed upload.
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
    ggml_runtime::GgmlCpuGraphError refusal{};  // Build, Upload: the step's failure itself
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

std::expected<ReadBack, GraphOnceError> compute_graph_once(ggml_runtime::GgmlGraphRunner& runner, const std::function<GraphOnce(GraphBuilder&)>& build);

}  // namespace vestral::nn
