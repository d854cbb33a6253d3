/*
 * Runs every entry point through one path: fill_graph opens the graph, calls a build that returns
 * a Built, and has place mark, allocate and upload in that order. The public functions differ in
 * how they translate their own description into a Built and in how they read the outputs back. The
 * builder keeps the first step failure, and place turns it into a staged error. Functions working
 * on a caller's builder enter at place, without opening a graph.
 */
#include "nn/graph_run.h"

#include <iterator>

#include <fmt/format.h>

#include "ggml_runtime/checked_ops/creation.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

using Stage = GraphOnceError::Stage;

// One pending upload of any element type. `values` is a view, so the caller's storage must outlive
// the build callback and stay valid until place has uploaded it.
struct Upload {
    ggml_tensor* tensor;
    GraphValues values;
    const char *name, *label;
};

// Brings the i32 and f32 upload types to the common form; the span's element type becomes the
// variant's alternative. Calls append, so their order is the upload order.
template <class From>
void append_uploads(std::vector<Upload>& to, std::span<const From> from) {
    for (const From& u : from) to.push_back({u.tensor, u.values, u.name, u.label});
}

// Call only on a failed builder, since it reads the status's error. The text is made before the
// error is moved into `refusal`, as braced initialisers run left to right.
GraphOnceError builder_failure(const GraphBuilder& b, Stage stage) {
    LabelledGraphError error = b.status().error();
    return {stage, error.label, error.error.to_string(), std::move(error.error)};
}

// Marks the outputs, allocates them when asked, then fills the inputs in order; the builder's
// first failure comes back with the stage it fell in.
std::expected<void, GraphOnceError> place(GraphBuilder& b, std::span<ggml_tensor* const> outputs, const ReadBackLabels& labels, bool step_buffers,
                                          std::span<const Upload> uploads, const std::function<void(GraphBuilder&)>& upload = {}) {
    for (std::size_t k = 0; k < outputs.size(); ++k) b.set_output(outputs[k], k == 0 ? labels.result : labels.tap);
    // Runs after the marking so that the allocator sees the outputs as such, and before any upload
    // because data needs allocated tensors to go into.
    if (labels.prepare) b.check(labels.prepare, [&](RunnerGraph& graph) { return allocate_runner_graph(graph, outputs, step_buffers); });
    // Tested before the first upload; otherwise a build or allocation failure would be reported as
    // Upload.
    if (!b) return std::unexpected(builder_failure(b, Stage::Build));
    for (const Upload& u : uploads) {
        // One of the three tests matches, by the alternative held: 0 for i32, 1 for f16 bits, 2
        // for f32.
        if (const auto* v = std::get_if<0>(&u.values)) b.upload_i32(u.tensor, *v, u.name, u.label);
        if (const auto* v = std::get_if<1>(&u.values)) b.upload_f16(u.tensor, *v, u.name, u.label);
        if (const auto* v = std::get_if<2>(&u.values)) b.upload_f32(u.tensor, *v, u.name, u.label);
    }
    // Free-form uploads come last and are skipped after a failure, so the callback can count on a
    // graph that has been built and filled so far.
    if (upload && b) upload(b);
    if (!b) return std::unexpected(builder_failure(b, Stage::Upload));
    return {};
}

// What a build hands back for its graph to be placed and filled.
struct Built {
    std::vector<ggml_tensor*> outputs;
    ReadBackLabels labels;
    std::vector<Upload> uploads;
    std::function<void(GraphBuilder&)> upload;  // after the listed ones
    // Stays true unless a build says otherwise, as read_back_once does to keep memory low. It
    // matters only when labels.prepare is set, since place allocates nothing without it.
    bool step_buffers = true;
};

// Opens the graph, runs the build and places the result. The graph is moved into the return value
// together with its output pointers, which refer to tensors of that graph, so the two must be kept
// together.
std::expected<FilledGraph, GraphOnceError> fill_graph(GgmlGraphRunner& runner, const std::function<Built(GraphBuilder&)>& build) {
    auto started = start_graph(runner);
    if (!started) return std::unexpected(GraphOnceError{Stage::Start, "", std::move(started.error())});
    GraphBuilder b(*started);
    Built built = build(b);
    if (auto placed = place(b, built.outputs, built.labels, built.step_buffers, built.uploads, built.upload); !placed) return std::unexpected(std::move(placed.error()));
    return FilledGraph{std::move(*started), std::move(built.outputs)};
}

// Every output read back whole, in order.
std::expected<ReadBack, GraphOnceError> compute_filled(FilledGraph& filled) {
    std::vector<OutputRequest> requests;
    // Runs on a graph that fill_graph returned, so the outputs are built tensors whose shape gives
    // the count: a [80, 100] output is requested as 8000 values.
    for (ggml_tensor* t : filled.outputs) requests.push_back({t, static_cast<std::uint64_t>(ggml_nelements(t))});
    // The clock starts with the inputs in place. When no prepare label was given, the allocation
    // happens in the compute and is counted too.
    const auto compute_start = std::chrono::steady_clock::now();
    auto computed = compute_graph_outputs_f32(filled.graph, requests);
    if (!computed) return std::unexpected(GraphOnceError{Stage::Compute, "", computed.error().to_string(), computed.error()});
    return ReadBack(std::move(computed->values), std::chrono::steady_clock::now() - compute_start);
}

}  // namespace

// Shares the cursor with the single next(), so the two can be mixed: next() for the result, then
// next(n) for n taps. A count of zero gives an empty list, and running past the last value throws
// std::out_of_range.
std::vector<std::vector<float>> ReadBack::next(std::size_t count) {
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(next());
    return out;
}

// A Start failure is returned as it stands, without the network's name, because there is no step
// or compute to name yet.
std::string GraphOnceError::to_string(std::string_view network) const {
    if (stage == Stage::Start) return cause;
    if (stage == Stage::Compute) return fmt::format("{} graph execution failed: {}", network, cause);
    return fmt::format("{} graph step '{}' failed: {}", network, label, cause);
}

// Build and Upload failures carry their step's label; Start and Compute ones carry an empty label,
// so the caller's own words stand in for it.
const char* GraphOnceError::stage_label(const char* start, const char* compute) const {
    return stage == Stage::Start ? start : stage == Stage::Compute ? compute : label;
}

std::expected<ReadBack, GraphOnceError> compute_graph_once(GgmlGraphRunner& runner, const std::function<GraphOnce(GraphBuilder&)>& build) {
    auto filled = fill_graph(runner, [&](GraphBuilder& b) {
        GraphOnce io = build(b);
        Built built{std::move(io.outputs), {io.result_label, io.tap_label, io.prepare_label}, {}, std::move(io.upload)};
        // These three calls fix the upload order as i32, f32, then index inputs; place runs the
        // `upload` callback after them.
        append_uploads<GraphUploadI32>(built.uploads, io.i32_uploads);
        append_uploads<GraphUpload>(built.uploads, io.uploads);
        append_uploads<GraphUploadI32>(built.uploads, io.index_uploads);
        return built;
    });
    if (!filled) return std::unexpected(std::move(filled.error()));
    return compute_filled(*filled);
}

// Reduces the requests to their tensors, as the counts matter only to the compute.
bool place_outputs(GraphBuilder& b, std::span<const OutputRequest> outputs, const ReadBackLabels& labels, std::span<const GraphUpload> uploads,
                   bool step_buffers) {
    std::vector<ggml_tensor*> roots;
    for (const OutputRequest& o : outputs) roots.push_back(o.tensor);
    std::vector<Upload> typed;
    append_uploads(typed, uploads);
    // The staged error is dropped here; the builder still holds the failure for a caller that
    // wants its label.
    return place(b, roots, labels, step_buffers, typed).has_value();
}

std::expected<std::vector<std::vector<float>>, ReadBackError> read_back_outputs(GraphBuilder& b, std::span<const OutputRequest> outputs,
                                                                                const ReadBackLabels& labels, std::span<const GraphUpload> uploads,
                                                                                bool step_buffers) {
    // place_outputs gives only a bool, so the labelled error is fetched again from the builder.
    if (!place_outputs(b, outputs, labels, uploads, step_buffers)) return std::unexpected(ReadBackError{b.status().error()});
    auto computed = compute_graph_outputs_f32(b.graph(), outputs);
    if (!computed) return std::unexpected(ReadBackError{std::nullopt, std::move(computed.error())});
    return std::move(computed->values);
}

std::expected<ReadBackValues, GraphOnceError> read_back_once(GgmlGraphRunner& runner, const ReadBackLabels& labels,
                                                             const std::function<ReadBackGraph(GraphBuilder&)>& build) {
    // Declared outside the build callback, which fills it, because the element counts are needed
    // again for the compute, while Built keeps only the tensors.
    std::vector<OutputRequest> outputs;
    auto filled = fill_graph(runner, [&](GraphBuilder& b) {
        const ReadBackGraph io = build(b);
        outputs = {io.result};
        // The final `false` turns step buffers off. The result goes in first and the taps follow,
        // keeping built.outputs in step with `outputs`.
        Built built{{io.result.tensor}, labels, {}, io.upload, false};
        for (ggml_tensor* t : io.taps) {
            outputs.push_back({t, io.tap_count});
            built.outputs.push_back(t);
        }
        append_uploads<GraphUpload>(built.uploads, io.uploads);
        return built;
    });
    if (!filled) return std::unexpected(std::move(filled.error()));
    auto computed = compute_graph_outputs_f32(filled->graph, outputs);
    if (!computed) return std::unexpected(GraphOnceError{Stage::Compute, "", computed.error().to_string(), computed.error()});
    std::vector<std::vector<float>>& values = computed->values;
    // Relies on the result being the first request: with three values, the first is the result and
    // the other two the taps.
    return ReadBackValues{std::move(values.front()), {std::make_move_iterator(values.begin() + 1), std::make_move_iterator(values.end())}};
}

std::expected<FilledGraph, GraphOnceError> build_graph_on_inputs(
    GgmlGraphRunner& runner, const GraphOutputLabels& labels, std::span<const GraphInput> inputs,
    const std::function<std::vector<ggml_tensor*>(GraphBuilder&, std::span<ggml_tensor* const>)>& build) {
    return fill_graph(runner, [&](GraphBuilder& b) {
        // The one output label serves both the result and the taps, so every output is marked
        // alike; step_buffers keeps its default of true.
        Built built{{}, {labels.output, labels.output, labels.prepare}, {}};
        std::vector<ggml_tensor*> in;
        for (const GraphInput& i : inputs) {
            // In the order of the values' alternatives.
            constexpr ggml_type kTypes[] = {GGML_TYPE_I32, GGML_TYPE_F16, GGML_TYPE_F32};
            in.push_back(b.step(i.names.create, [&](RunnerGraph& g) { return runner_new_tensor(g, kTypes[i.values.index()], i.dims, i.names.name); }));
            b.set_input({in.back()}, i.names.mark);
            // Queued rather than uploaded at once, since the tensor has no memory until the whole
            // graph is built and allocated.
            built.uploads.push_back({in.back(), i.values, i.names.name, i.names.upload});
        }
        // Called after the loop, so `build` sees every declared input, in[k] being the tensor of
        // inputs[k].
        built.outputs = build(b, in);
        return built;
    });
}

// Keeps the filled graph in this scope through the compute; a failure from the filling passes on
// with its stage unchanged.
std::expected<ReadBack, GraphOnceError> compute_graph_on_inputs(
    GgmlGraphRunner& runner, const GraphOutputLabels& labels, std::span<const GraphInput> inputs,
    const std::function<std::vector<ggml_tensor*>(GraphBuilder&, std::span<ggml_tensor* const>)>& build) {
    auto filled = build_graph_on_inputs(runner, labels, inputs, build);
    if (!filled) return std::unexpected(std::move(filled.error()));
    return compute_filled(*filled);
}

}  // namespace vestral::nn
