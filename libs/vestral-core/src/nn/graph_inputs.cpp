/*
 * Declares input tensors from a table, lets `build` add nodes on them, then marks, allocates and
 * fills, all through one builder that keeps its first failure. The places where the builder is
 * tested decide the stage reported: creation, build, marking and allocation fall under Build, the
 * fills under Upload.
 */
#include "nn/graph_inputs.h"

#include "ggml_runtime/checked_ops/creation.h"

namespace vestral::nn {

using namespace ggml_runtime;

std::expected<FilledGraph, GraphOnceError> build_graph_on_inputs(
    GgmlGraphRunner& runner, const GraphOutputLabels& labels, std::span<const GraphInput> inputs,
    const std::function<std::vector<ggml_tensor*>(GraphBuilder&, std::span<ggml_tensor* const>)>& build) {
    using S = GraphOnceError::Stage;
    auto started = start_graph(runner);
    if (!started) return std::unexpected(GraphOnceError{S::Start, "", std::move(started.error())});
    GraphBuilder b(*started);
    // Reads the builder's error, so it is called only once `b` tests false.
    auto failed = [&](S stage) { return std::unexpected(GraphOnceError{stage, b.status().error().label, b.status().error().error.to_string()}); };
    std::vector<ggml_tensor*> in;
    for (const GraphInput& i : inputs) {
        // In the order of the values' alternatives.
        constexpr ggml_type kTypes[] = {GGML_TYPE_I32, GGML_TYPE_F16, GGML_TYPE_F32};
        // The variant's index picks the element type: uint16_t values sit at index 1, so they fill
        // an F16 tensor as raw half bits.
        in.push_back(b.step(i.names.create, [&](RunnerGraph& g) { return runner_new_tensor(g, kTypes[i.values.index()], i.dims, i.names.name); }));
        b.set_input({in.back()}, i.names.mark);
    }
    std::vector<ggml_tensor*> outputs = build(b, in);
    for (ggml_tensor* t : outputs) b.set_output(t, labels.output);
    if (labels.prepare) b.check(labels.prepare, [&](RunnerGraph& graph) { return allocate_runner_graph(graph, outputs); });
    if (!b) return failed(S::Build);
    // `in` was filled in the table's order, so in[k] is the tensor of inputs[k].
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const GraphInput& i = inputs[k];
        if (const auto* v = std::get_if<0>(&i.values)) b.upload_i32(in[k], *v, i.names.name, i.names.upload);
        if (const auto* v = std::get_if<1>(&i.values)) b.upload_f16(in[k], *v, i.names.name, i.names.upload);
        if (const auto* v = std::get_if<2>(&i.values)) b.upload_f32(in[k], *v, i.names.name, i.names.upload);
    }
    if (!b) return failed(S::Upload);
    return FilledGraph{std::move(*started), std::move(outputs)};
}

}  // namespace vestral::nn
