/*
 * Builds a graph, reads back its result and taps in a single compute, and splits the values into
 * the two. One request list, result first, drives the marking, the allocation and the read-back,
 * so its order is what the final split relies on.
 */
#include "nn/graph_read_once.h"

#include <iterator>

namespace vestral::nn {

using namespace ggml_runtime;

std::expected<ReadBackValues, GraphOnceError> read_back_once(GgmlGraphRunner& runner, const ReadBackLabels& labels,
                                                             const std::function<ReadBackGraph(GraphBuilder&)>& build) {
    using S = GraphOnceError::Stage;
    // The graph closes when it leaves scope, on every path.
    auto started = start_graph(runner);
    if (!started) return std::unexpected(GraphOnceError{S::Start, "", std::move(started.error())});
    GraphBuilder b(*started);
    const ReadBackGraph io = build(b);
    std::vector<OutputRequest> outputs{io.result};
    for (ggml_tensor* t : io.taps) outputs.push_back({t, io.tap_count});
    auto failed = [&](S stage) {
        LabelledGraphError e = b.status().error();
        return std::unexpected(GraphOnceError{stage, e.label, e.error.to_string(), std::move(e.error)});
    };
    // No uploads are passed here, so a false return can only mean a build, marking or allocation
    // failure; the uploads follow separately to be reported as Upload.
    if (!place_outputs(b, outputs, labels, {})) return failed(S::Build);
    for (const GraphUpload& u : io.uploads) b.upload_f32(u.tensor, u.values, u.name, u.label);
    // The callback is skipped once the builder has failed.
    if (io.upload && b) io.upload(b);
    if (!b) return failed(S::Upload);
    auto computed = compute_graph_outputs_f32(*started, outputs);
    if (!computed) return std::unexpected(GraphOnceError{S::Compute, "", computed.error().to_string()});
    std::vector<std::vector<float>>& values = computed->values;
    // With two taps, values[0] becomes the result and values[1] and values[2] the taps; with none
    // the range is empty.
    return ReadBackValues{std::move(values.front()), {std::make_move_iterator(values.begin() + 1), std::make_move_iterator(values.end())}};
}

}  // namespace vestral::nn
