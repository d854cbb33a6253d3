/*
 * Marks, allocates and fills a graph on a caller's builder, then computes it and returns the
 * values. Step failures stay in the builder, while a compute failure comes back from the compute
 * call itself, which is why the error type has two members.
 */
#include "nn/graph_readback.h"

namespace vestral::nn {

using namespace ggml_runtime;

bool place_outputs(GraphBuilder& b, std::span<const OutputRequest> outputs, const ReadBackLabels& labels, std::span<const GraphUpload> uploads) {
    std::vector<ggml_tensor*> roots;
    for (const OutputRequest& o : outputs) {
        b.set_output(o.tensor, roots.empty() ? labels.result : labels.tap);
        roots.push_back(o.tensor);
    }
    // The `false` asks for no step buffers, and the roots tell the allocator which tensors are to
    // be read.
    if (labels.prepare) b.check(labels.prepare, [&](RunnerGraph& graph) { return allocate_runner_graph(graph, roots, false); });
    for (const GraphUpload& u : uploads) b.upload_f32(u.tensor, u.values, u.name, u.label);
    return static_cast<bool>(b);
}

std::expected<std::vector<std::vector<float>>, ReadBackError> read_back_outputs(GraphBuilder& b, std::span<const OutputRequest> outputs,
                                                                                const ReadBackLabels& labels, std::span<const GraphUpload> uploads) {
    // The returned bool is not needed, as the status read next also holds the error.
    place_outputs(b, outputs, labels, uploads);
    if (auto ok = b.status(); !ok) return std::unexpected(ReadBackError{std::move(ok.error())});
    auto computed = compute_graph_outputs_f32(b.graph(), outputs);
    // An empty `step` is how a caller tells a compute failure from a labelled one.
    if (!computed) return std::unexpected(ReadBackError{std::nullopt, std::move(computed.error())});
    return std::move(computed->values);
}

}  // namespace vestral::nn
