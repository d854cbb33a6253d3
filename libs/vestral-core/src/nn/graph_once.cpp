/*
 * Runs a graph once from opening to read-back and turns a failure at any point into a
 * GraphOnceError with its stage. The builder carries the build, marking, allocation and upload
 * failures, and is tested twice to tell Build from Upload. The values come back in a ReadBack,
 * whose cursor hands them out in the order of the outputs.
 */
#include "nn/graph_once.h"

#include <fmt/format.h>

namespace vestral::nn {

using namespace ggml_runtime;

// Advances the same cursor as the single next(): after one next() for the result, next(2) takes
// values 1 and 2. Asking for more than remain throws std::out_of_range from at().
std::vector<std::vector<float>> ReadBack::next(std::size_t count) {
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(next());
    return out;
}

std::string GraphOnceError::to_string(std::string_view network) const {
    if (stage == Stage::Start) return cause;
    if (stage == Stage::Compute) return fmt::format("{} graph execution failed: {}", network, cause);
    return fmt::format("{} graph step '{}' failed: {}", network, label, cause);
}

const char* GraphOnceError::stage_label(const char* start, const char* compute) const {
    return stage == Stage::Start ? start : stage == Stage::Compute ? compute : label;
}

std::expected<ReadBack, GraphOnceError> compute_graph_once(GgmlGraphRunner& runner, const std::function<GraphOnce(GraphBuilder&)>& build) {
    using S = GraphOnceError::Stage;
    auto started = start_graph(runner);
    if (!started) return std::unexpected(GraphOnceError{S::Start, "", std::move(started.error())});
    GraphBuilder b(*started);
    const GraphOnce io = build(b);
    std::vector<OutputRequest> requests;
    for (ggml_tensor* t : io.outputs) {
        // `requests` is still empty for the first output alone, which therefore gets the result's
        // label.
        b.set_output(t, requests.empty() ? io.result_label : io.tap_label);
        requests.push_back({t, static_cast<std::uint64_t>(ggml_nelements(t))});
    }
    if (io.prepare_label) b.check(io.prepare_label, [&](RunnerGraph& graph) { return allocate_runner_graph(graph, io.outputs); });
    auto failed = [&](S stage) {
        LabelledGraphError e = b.status().error();
        // Braced initialisers run left to right, so the text is made before the error is moved
        // from.
        return std::unexpected(GraphOnceError{stage, e.label, e.error.to_string(), std::move(e.error)});
    };
    if (!b) return failed(S::Build);
    // The order i32, f32, index, callback settles which refusal is met first and so which label is
    // reported.
    for (const GraphUploadI32& u : io.i32_uploads) b.upload_i32(u.tensor, u.values, u.name, u.label);
    for (const GraphUpload& u : io.uploads) b.upload_f32(u.tensor, u.values, u.name, u.label);
    for (const GraphUploadI32& u : io.index_uploads) b.upload_i32(u.tensor, u.values, u.name, u.label);
    if (io.upload && b) io.upload(b);
    if (!b) return failed(S::Upload);
    // Started after the uploads, so compute_time leaves out building and filling.
    const auto compute_start = std::chrono::steady_clock::now();
    auto computed = compute_graph_outputs_f32(*started, requests);
    if (!computed) return std::unexpected(GraphOnceError{S::Compute, "", computed.error().to_string()});
    return ReadBack(std::move(computed->values), std::chrono::steady_clock::now() - compute_start);
}

}  // namespace vestral::nn
